#pragma once
// CDialogBuilder: a dialog template table (dialog_template.h) as the in-memory DLGTEMPLATEEX that
// DialogBoxIndirectParamA creates, so that the dialog manager itself lays the controls out in
// dialog units of the template's font, with their classes, styles, identifiers and tab order.
//
// Thread safety: value functions; any thread.

#include <windows.h>

#include <vector>

#include "dialog_template.h"

class CDialogBuilder {
public:
    // The DLGTEMPLATEEX with its items, DWORD-aligned as the dialog manager wants it.
    static std::vector<WORD> Build(const DialogTemplate& dlg);
    // The Win32 styles the table's flags stand for.
    static DWORD FrameStyle(const DialogTemplate& dlg);
    static DWORD FrameExStyle(const DialogTemplate& dlg);
    static DWORD ItemStyle(const DialogItemTemplate& item);
    static DWORD ItemExStyle(const DialogItemTemplate& item);
};
