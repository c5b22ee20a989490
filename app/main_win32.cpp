// The program on Windows: the one application object, and its start-up as the whole program.

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <string>
#include <vector>

#include "loader_app_win32.h"
#include "transfer/wide_text_win32.h"

namespace {

// The one application object; the program takes its name from the program file.
CLoaderApp theApp;

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // An image opened from Explorer arrives as the one argument ("quorvel.exe" "%1"). Read from
    // the wide command line, as UTF-8: __argv would hold it in the ANSI code page.
    std::vector<std::string> args;
    int argc = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &argc)) {
        for (int i = 0; i < argc; ++i) args.push_back(CWideText::ToUtf8(wide[i]));
        LocalFree(wide);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    theApp.SetFileToOpen(CLoaderApp::FileArgument(static_cast<int>(argv.size()), argv.data()));
    // Start-up returns false whatever happened: the program ends here.
    theApp.InitInstance();
    return 0;
}
