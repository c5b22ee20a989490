// Nothing written into the user's home: the program's start-up, its window and its real file
// chooser, opened, used and closed, leave a home of the test's own exactly as they found it. The
// home is made before Qt reads where the user's folders are, with none of them pointed
// elsewhere, so Qt's own default places are inside it; a first test shows that Qt's chooser does
// write there when nothing stops it, so the check can see a write.

#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <string>

#include "app/loader_app.h"
#include "box_accepter.h"
#include "window_ports.h"
#include "com_ptys.h"
#include "run_app.h"
#include "test_image.h"
#include "ui/loader_dlg.h"
#include "ui/resource.h"

namespace {

std::string g_home;

// Every entry below dir, hidden ones too.
QStringList Entries(const QString& dir) {
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) entries << it.next();
    return entries;
}

void EmptyHome() {
    for (const QString& entry :
         QDir(QString::fromStdString(g_home))
             .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        std::filesystem::remove_all(g_home + "/" + entry.toStdString());
}

// Once the next file chooser is up and showing: act(dialog) decides how it ends.
void WhenChooserShows(const std::function<void(QFileDialog&)>& act) {
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        act(*dialog);
    });
    poll->start();
}

}  // namespace

class TestHome : public QObject {
    Q_OBJECT

private slots:
    void init();
    void qtChooserWritesIntoTheHomeUnlessStopped();
    void homeUntouchedAfterTheWindowAndItsChooser();
};

void TestHome::init() {
    EmptyHome();
}

void TestHome::qtChooserWritesIntoTheHomeUnlessStopped() {
    {
        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        WhenChooserShows([](QFileDialog& d) { d.reject(); });
        dialog.exec();
    }
    QVERIFY2(QFile::exists(QString::fromStdString(g_home) + "/.config/QtProject.conf"),
             qPrintable(Entries(QString::fromStdString(g_home)).join('\n')));
}

void TestHome::homeUntouchedAfterTheWindowAndItsChooser() {
    FindNoAdapters();
    const CComPtys ports;
    QVERIFY(ports.Ok());
    CTestImages images;
    const std::string image = images.WriteImage("chosen.auc", CTestImages::Pattern(2000));
    QVERIFY(QDir::setCurrent(QString::fromStdString(images.Dir())));
    CBoxAccepter boxes;
    const QString home = QString::fromStdString(g_home);
    QVERIFY(Entries(home).isEmpty());

    CLoaderApp app;
    int nResults[2] = {-1, -1};
    QString field;
    QVERIFY(RunApp(app, [&](CLoaderDlg& dlg) {
        // Once cancelled, once with a file chosen: the chooser's history then has an entry.
        WhenChooserShows([](QFileDialog& d) { d.reject(); });
        nResults[0] = dlg.ChooseFile();
        WhenChooserShows([&](QFileDialog& d) {
            d.selectFile(QString::fromStdString(image));
            static_cast<QDialog&>(d).accept();  // as the Open button does
        });
        nResults[1] = dlg.ChooseFile();
        field = dlg.ControlText(IDC_FILE_PATH);
    }));
    QCOMPARE(nResults[0], 0);
    QCOMPARE(nResults[1], 1);
    QCOMPARE(field, QDir::toNativeSeparators(QString::fromStdString(image)));
    QVERIFY(boxes.Boxes().empty());
    // Settings the program would keep, if any, could not be kept either.
    QSettings settings(QSettings::UserScope, QStringLiteral("QtProject"));
    settings.setValue(QStringLiteral("probe"), 1);
    settings.sync();
    QCOMPARE(settings.status(), QSettings::AccessError);

    const QStringList left = Entries(home);
    QVERIFY2(left.isEmpty(), qPrintable(left.join('\n')));
}

int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-home-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 2;
    g_home = pattern;
    setenv("HOME", g_home.c_str(), 1);
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        unsetenv(name);
    int nResult = 0;
    {
        QApplication qtApp(argc, argv);
        TestHome test;
        nResult = QTest::qExec(&test, argc, argv);
    }
    std::filesystem::remove_all(g_home);
    return nResult;
}

#include "tst_home.moc"
