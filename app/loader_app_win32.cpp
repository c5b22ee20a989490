#include "loader_app_win32.h"

#include <commctrl.h>

#include <cstring>
#include <string>

#include "about_dlg_win32.h"
#include "res/resource_ids.h"
#include "ui/app_name_win32.h"
#include "ui/loader_dlg_win32.h"
#include "ui/resource.h"

CLoaderApp::CLoaderApp() : m_szStartDir{} {}

CLoaderApp::~CLoaderApp() = default;

int CLoaderApp::StartSockets() {
    return m_sockets.Startup();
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

    RecordStartDir();

    CLoaderDlg dlg;
    dlg.SetStartDir(m_szStartDir);
    dlg.SetAboutBox([](HWND hOwner) { OnSysCommand(hOwner, IDM_ABOUTBOX); });
    // OK, Cancel and a window that failed to come up all end the program alike.
    dlg.DoModal();
    return false;
}

void CLoaderApp::RecordStartDir() {
    char dir[START_DIR_SIZE] = {};
    const DWORD n = GetCurrentDirectoryA(sizeof dir, dir);
    // A directory that does not fit is not cut short: the chooser then stays where it is.
    if (n == 0 || n >= sizeof dir) {
        std::memset(m_szStartDir, 0, sizeof m_szStartDir);
        return;
    }
    std::memcpy(m_szStartDir, dir, n + 1);
}

void CLoaderApp::OnSysCommand(HWND hOwner, UINT nID) {
    if ((nID & 0xFFF0) != static_cast<UINT>(IDM_ABOUTBOX)) return;
    CAboutDlg about(hOwner);
    about.DoModal();
}
