#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <cstdlib>

#include "program_arguments.h"
#include "transfer/wide_text_win32.h"

namespace {

// The console's code page is the console's, not this program's: it goes back as it was.
UINT g_consoleOutputCp = 0;

void RestoreConsoleOutput() {
    if (g_consoleOutputCp != 0) SetConsoleOutputCP(g_consoleOutputCp);
}

}  // namespace

std::vector<std::string> CProgramArguments::Utf8(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) args.push_back(CWideText::ToUtf8(wide[i]));
    LocalFree(wide);
    // Only a console's output has a code page; a pipe or a file gets the bytes as they are.
    g_consoleOutputCp = GetConsoleOutputCP();
    if (g_consoleOutputCp != 0 && g_consoleOutputCp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        std::atexit(RestoreConsoleOutput);
    return args;
}
