// The program on Windows: the one application object, and its start-up as the whole program.

#include <stdlib.h>
#include <windows.h>

#include "loader_app_win32.h"

namespace {

// The one application object; the program takes its name from the program file.
CLoaderApp theApp;

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // An image opened from Explorer arrives as the one argument ("quorvel.exe" "%1").
    theApp.SetFileToOpen(CLoaderApp::FileArgument(__argc, __argv));
    // Start-up returns false whatever happened: the program ends here.
    theApp.InitInstance();
    return 0;
}
