// The program: the window framework's start-up, then the application object's.

#include <QApplication>
#include <cstdio>
#include <cstring>

#include "loader_app.h"
#include "quit_signal.h"
#include "res/app_icon.h"
#include "res/product_info.h"

namespace {

// The one application object; the application takes its name from the program file.
CLoaderApp theApp;

// Asked on a terminal, the program answers there and opens no window. 1 when it answered.
int AnswerOnTerminal(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("quorvel %s\n", QUORVEL_VERSION);
            return 1;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "Usage: quorvel [--version] [--help]\n"
                "%s: loads an upgrade image (.auc, .buc) into a receiver-decoder over a "
                "serial line, in a window.\n"
                "  --version  print the version and exit\n"
                "  --help     print this and exit\n"
                "From a script or a terminal: quorvel-send --help.\n",
                QUORVEL_PRODUCT_NAME);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (AnswerOnTerminal(argc, argv)) return 0;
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
