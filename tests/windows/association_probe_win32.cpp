// Opens a file as Explorer does on a double click (ShellExecuteEx "open"), so that the file's
// type starts the program its association names; then finds that program's window, says what it
// shows and closes it. The installer's wine test runs it inside the prefix it installed into.
//   association_probe.exe FILE
// Prints "program: PATH" (the started program's file) and "field: TEXT" (the window's file path
// field). Exit status 0 when the window came up and closed again, 1 when not, 64 on bad usage.
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "ui/dialog_template.h"
#include "ui/resource.h"

namespace {

constexpr int WAIT_STEPS = 600;  // of 100 ms: Wine starting a program on a loaded machine
constexpr DWORD CLOSE_TIMEOUT_MS = 30000;

struct Search {
    DWORD pid;
    HWND found;
};

BOOL CALLBACK IsTheWindow(HWND hWnd, LPARAM lParam) {
    auto* search = reinterpret_cast<Search*>(lParam);
    DWORD owner = 0;
    GetWindowThreadProcessId(hWnd, &owner);
    char caption[256] = {};
    GetWindowTextA(hWnd, caption, sizeof caption);
    char cls[64] = {};
    GetClassNameA(hWnd, cls, sizeof cls);
    if (owner == search->pid && IsWindowVisible(hWnd) &&
        std::string(cls) == "#32770" && std::string(caption) == LoaderDialogTemplate().szCaption) {
        search->found = hWnd;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: association_probe.exe FILE\n");
        return 64;
    }
    SHELLEXECUTEINFOA info = {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = "open";
    info.lpFile = argv[1];
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExA(&info) || info.hProcess == nullptr) {
        std::printf("ShellExecuteEx failed: error %lu\n", GetLastError());
        return 1;
    }
    char image[MAX_PATH] = {};
    DWORD size = sizeof image;
    if (QueryFullProcessImageNameA(info.hProcess, 0, image, &size)) std::printf("program: %s\n", image);

    Search search = {GetProcessId(info.hProcess), nullptr};
    for (int i = 0; i < WAIT_STEPS && search.found == nullptr; ++i) {
        EnumWindows(IsTheWindow, reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr) Sleep(100);
    }
    if (search.found == nullptr) {
        std::printf("no window came up\n");
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hProcess);
        return 1;
    }
    char field[2 * MAX_PATH] = {};
    GetDlgItemTextA(search.found, IDC_FILE_PATH, field, sizeof field);
    std::printf("field: %s\n", field);
    std::fflush(stdout);

    // Cancel while idle closes the window, and the program ends with it.
    PostMessageA(search.found, WM_COMMAND, IDCANCEL, 0);
    const bool bEnded = WaitForSingleObject(info.hProcess, CLOSE_TIMEOUT_MS) == WAIT_OBJECT_0;
    if (!bEnded) {
        std::printf("the window did not close\n");
        TerminateProcess(info.hProcess, 1);
    }
    CloseHandle(info.hProcess);
    return bEnded ? 0 : 1;
}
