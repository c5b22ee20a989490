#pragma once
// CAboutDlg on Win32: the About box, created by the dialog manager from its template table
// (IDD_ABOUTBOX in dialog_template.h): the icon, the program's name and version, its maker and
// OK. It has no state; OK, Esc and the close box end it. Shown modally over the main window,
// whose updates from a running transfer go on while it is up: the box's modal loop dispatches
// the main window's posted messages, and with them the worker's calls.
//
// Thread contract: user-interface thread only.

#include <windows.h>

class CAboutDlg {
public:
    // hOwner: the window the box is modal over and centred on (the main window).
    explicit CAboutDlg(HWND hOwner = nullptr) : m_hOwner(hOwner) {}
    virtual ~CAboutDlg() = default;
    CAboutDlg(const CAboutDlg&) = delete;
    CAboutDlg& operator=(const CAboutDlg&) = delete;

    // IDOK or IDCANCEL, or -1 when the box could not be created.
    INT_PTR DoModal();

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

    HWND m_hOwner;
};
