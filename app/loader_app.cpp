#include "loader_app.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QSettings>
#include <filesystem>
#include <string>
#include <system_error>

#include "about_dlg.h"
#include "res/product_info.h"
#include "ui/loader_dlg.h"
#include "ui/resource.h"

namespace {

// The current directory, empty when it cannot be read.
std::string CurrentDirectory() {
    std::error_code error;
    const std::string dir = std::filesystem::current_path(error).string();
    return error ? std::string() : dir;
}

}  // namespace

bool CLoaderApp::InitInstance() {
    if (!StartSockets()) {
        QMessageBox box(QMessageBox::Warning, QApplication::applicationName(),
                        QStringLiteral(QUORVEL_STR_SOCKETS_INIT_FAILED), QMessageBox::Ok);
        box.exec();
        return false;
    }

    // OLE controls in dialogs and the 3-D look of dialog controls are switches of the Windows
    // framework; Qt has neither to turn on.

    KeepNoUserSettings();
    RecordStartDir(CurrentDirectory());

    CLoaderDlg dlg;
    dlg.SetStartDir(StartDir());
    if (!m_strFileToOpen.empty()) dlg.SetChosenFileBytes(m_strFileToOpen);
    QObject::connect(&dlg, &CLoaderDlg::aboutRequested, &dlg,
                     [&dlg](unsigned nID) { OnSysCommand(&dlg, nID); });
    // OK, Cancel and a window that failed to come up all end the program alike.
    dlg.exec();
    return false;
}

int CLoaderApp::StartSockets() {
    return 1;
}

void CLoaderApp::KeepNoUserSettings() {
    // Below the program's own file, which is a file while the program runs: no folder can be
    // made there, so every write fails before anything is created and every read finds nothing.
    // A temporary folder would still be written, and Qt's test mode writes into the home too.
    const QString nowhere = QCoreApplication::applicationFilePath() + QStringLiteral("/settings");
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, nowhere);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, nowhere);
}

void CLoaderApp::OnSysCommand(QWidget* pOwner, unsigned nID) {
    if ((nID & 0xFFF0) != static_cast<unsigned>(IDM_ABOUTBOX)) {
        return;
    }
    CAboutDlg about(pOwner);
    about.exec();
}
