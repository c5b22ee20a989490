#include "loader_app_win32.h"

#include <commctrl.h>

#include <string>

#include "about_dlg_win32.h"
#include "res/resource_ids.h"
#include "ui/app_name_win32.h"
#include "ui/loader_dlg_win32.h"
#include "ui/resource.h"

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

    m_startDir.Record();

    CLoaderDlg dlg;
    dlg.SetStartDir(m_startDir.Get());
    if (!m_strFileToOpen.empty()) dlg.SetChosenFile(m_strFileToOpen);
    dlg.SetAboutBox([](HWND hOwner) { OnSysCommand(hOwner, IDM_ABOUTBOX); });
    // OK, Cancel and a window that failed to come up all end the program alike.
    dlg.DoModal();
    return false;
}

void CLoaderApp::OnSysCommand(HWND hOwner, UINT nID) {
    if ((nID & 0xFFF0) != static_cast<UINT>(IDM_ABOUTBOX)) return;
    CAboutDlg about(hOwner);
    about.DoModal();
}
