// The program: the window framework's start-up, then the application object's.

#include <QApplication>

#include "app_icon.h"
#include "loader_app.h"
#include "product_info.h"
#include "quit_signal.h"

namespace {

// The one application object; the application takes its name from the program file.
CLoaderApp theApp;

}  // namespace

int main(int argc, char* argv[]) {
    QApplication qtApp(argc, argv);
    // Wayland and the desktop tie the windows to the desktop entry by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral(QUORVEL_APP_ID));
    QApplication::setWindowIcon(LoadAppIcon());
    const CQuitSignal quitSignal;
    // QApplication has taken its own options out of argv.
    theApp.SetFileToOpen(CLoaderApp::FileArgument(argc, argv));

    // Start-up returns false whatever happened: the program ends here.
    theApp.InitInstance();
    return 0;
}
