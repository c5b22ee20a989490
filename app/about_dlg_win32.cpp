/*
 * Runs the About box as a modal dialog from a template built in memory. DoModal hands the owner
 * over as the creation parameter, the dialog procedure centres the box on it, and the command that
 * ends the box becomes DoModal's result.
 */
#include "about_dlg_win32.h"

#include <vector>

#include "ui/dialog_builder_win32.h"
#include "ui/dialog_template.h"

namespace {

// Centred on its owner, or on the screen without one.
void CenterOn(HWND hWnd, HWND hOwner) {
    RECT box = {};
    RECT area = {};
    GetWindowRect(hWnd, &box);
    if (hOwner != nullptr)
        GetWindowRect(hOwner, &area);
    else
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
    // Half the spare space goes on each side: an owner spanning 100 to 900 and a box 300 wide give
    // 100 + (800 - 300) / 2 = 350.
    SetWindowPos(hWnd, nullptr, area.left + (area.right - area.left - (box.right - box.left)) / 2,
                 area.top + (area.bottom - area.top - (box.bottom - box.top)) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

INT_PTR CAboutDlg::DoModal() {
    // Held in a local so that the template outlives the call that reads it through a pointer.
    const std::vector<WORD> tmpl = CDialogBuilder::Build(AboutDialogTemplate());
    return DialogBoxIndirectParamA(GetModuleHandleA(nullptr),
                                   reinterpret_cast<LPCDLGTEMPLATEA>(tmpl.data()), m_hOwner,
                                   &CAboutDlg::DialogProc, reinterpret_cast<LPARAM>(m_hOwner));
}

INT_PTR CALLBACK CAboutDlg::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            CenterOn(hWnd, reinterpret_cast<HWND>(lParam));
            return TRUE;
        case WM_COMMAND:
            // OK, and IDCANCEL for Esc and the close box.
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                EndDialog(hWnd, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}
