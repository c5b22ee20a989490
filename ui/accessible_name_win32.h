#pragma once
// CAccessibleName: gives a control of the window the name assistive technology reads (MSAA, and
// UI Automation through its MSAA bridge), where the system's own would give none or the wrong
// one: a figure's static would be named by its figure, and the port field and the progress bar
// by nothing, since their labels do not come before them in the template. Everything else is
// the system's standard object for the control; a static text keeps its text as the value, so
// the figure is still read after its name.
//
// Thread contract: Name is called on the thread that owns the control, which then answers
// WM_GETOBJECT on that thread.

#include <windows.h>

#include <string>

class CAccessibleName {
public:
    // From now on the control hCtrl is read as name. false when it could not be hooked.
    static bool Name(HWND hCtrl, const std::wstring& name);
};
