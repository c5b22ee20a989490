#include "loader_app.h"

#include <QApplication>
#include <QMessageBox>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "about_dlg.h"
#include "loader_dlg.h"
#include "product_info.h"
#include "resource.h"

CLoaderApp::CLoaderApp() : m_szStartDir{} {}

CLoaderApp::~CLoaderApp() = default;

int CLoaderApp::StartSockets() {
    return m_sockets.Startup();
}

bool CLoaderApp::InitInstance() {
    if (!StartSockets()) {
        QMessageBox box(QMessageBox::Warning, QApplication::applicationName(),
                        QStringLiteral(QUORVEL_STR_SOCKETS_INIT_FAILED), QMessageBox::Ok);
        box.exec();
        return false;
    }

    // OLE controls in dialogs and the 3-D look of dialog controls are switches of the Windows
    // framework; Qt has neither to turn on.

    RecordStartDir();

    CLoaderDlg dlg;
    dlg.SetStartDir(m_szStartDir);
    QObject::connect(&dlg, &CLoaderDlg::aboutRequested, &dlg,
                     [&dlg](unsigned nID) { OnSysCommand(&dlg, nID); });
    // OK, Cancel and a window that failed to come up all end the program alike.
    dlg.exec();
    return false;
}

void CLoaderApp::RecordStartDir() {
    std::error_code error;
    const std::string dir = std::filesystem::current_path(error).string();
    // A directory that does not fit is not cut short: the chooser then stays where it is.
    if (error || dir.empty() || dir.size() >= sizeof m_szStartDir) {
        std::memset(m_szStartDir, 0, sizeof m_szStartDir);
        return;
    }
    std::memcpy(m_szStartDir, dir.c_str(), dir.size() + 1);
}

void CLoaderApp::OnSysCommand(QWidget* pOwner, unsigned nID) {
    if ((nID & 0xFFF0) != static_cast<unsigned>(IDM_ABOUTBOX)) {
        return;
    }
    CAboutDlg about(pOwner);
    about.exec();
}
