#include "loader_app_win32.h"

#include <commctrl.h>
#include <winsock2.h>

#include <string>

#include "about_dlg_win32.h"
#include "res/resource_ids.h"
#include "transfer/wide_text_win32.h"
#include "ui/app_name_win32.h"
#include "ui/loader_dlg_win32.h"
#include "ui/resource.h"

namespace {

// The current directory, empty when it cannot be read. Asked for its length first (the
// terminator included), so a long one is seen whole and the start directory's rule, not this
// buffer, decides what fits. The W form, kept as UTF-8: a folder outside the ANSI code page is
// returned to as it is.
std::string CurrentDirectory() {
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return std::string();
    std::wstring text(size, L'\0');
    const DWORD n = GetCurrentDirectoryW(size, text.data());
    if (n == 0 || n >= size) return std::string();
    return CWideText::ToUtf8(text.data(), static_cast<int>(n));
}

}  // namespace

CLoaderApp::~CLoaderApp() {
    if (m_bSocketsStarted) WSACleanup();
}

bool CLoaderApp::InitInstance() {
    if (!StartSockets()) {
        char text[256] = {};
        LoadStringA(GetModuleHandleA(nullptr), IDP_SOCKETS_INIT_FAILED, text, sizeof text);
        MessageBoxA(nullptr, text, AppName().c_str(), MB_OK | MB_ICONEXCLAMATION);
        return false;
    }

    // OLE controls in dialogs: no dialog here holds one. The 3-D look is the system's own for
    // every dialog since Windows 95. The progress bar's class is registered here.
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);

    RecordStartDir(CurrentDirectory());

    CLoaderDlg dlg;
    dlg.SetStartDir(StartDir());
    if (!m_strFileToOpen.empty()) dlg.SetChosenFile(m_strFileToOpen);
    dlg.SetAboutBox([](HWND hOwner) { OnSysCommand(hOwner, IDM_ABOUTBOX); });
    // OK, Cancel and a window that failed to come up all end the program alike.
    dlg.DoModal();
    return false;
}

int CLoaderApp::StartSockets() {
    if (m_bSocketsStarted) return 1;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
    m_bSocketsStarted = true;
    return 1;
}

void CLoaderApp::OnSysCommand(HWND hOwner, UINT nID) {
    if ((nID & 0xFFF0) != static_cast<UINT>(IDM_ABOUTBOX)) return;
    CAboutDlg about(hOwner);
    about.DoModal();
}
