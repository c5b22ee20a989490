/*
 * Serialises a dialog table into one run of 16-bit words, the header first and then the items in
 * table order, which the dialog manager parses by position. Build does the writing, the style
 * functions translate the table's flags, and the Put helpers append to the same vector, so the
 * order of the calls is the format: a field left out or added shifts what follows it.
 */
#include "dialog_builder_win32.h"

#include <string>

namespace {

void Put16(std::vector<WORD>& out, WORD value) {
    out.push_back(value);
}

// Low word first, as a DWORD lies in memory on Windows: 0x00010002 goes out as 0x0002, 0x0001.
void Put32(std::vector<WORD>& out, DWORD value) {
    out.push_back(LOWORD(value));
    out.push_back(HIWORD(value));
}

// The template's texts are ASCII (or UTF-8 from the product file); the dialog manager reads
// UTF-16.
void PutText(std::vector<WORD>& out, const char* text) {
    // With a length of -1 the count includes the terminating zero. A failed conversion gives 0,
    // and the text becomes a single zero: an empty string that still holds its place in the
    // format.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
    for (wchar_t c : wide) out.push_back(static_cast<WORD>(c));  // the terminating zero too
}

// Counts from the start of the vector: after 33 words one zero is added, so the next item starts
// at word 34, byte 68.
void AlignDword(std::vector<WORD>& out) {
    if (out.size() % 2 != 0) out.push_back(0);
}

}  // namespace

DWORD CDialogBuilder::FrameStyle(const DialogTemplate& dlg) {
    DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    if (dlg.nFrameStyle & DFS_VISIBLE) style |= WS_VISIBLE;
    return style;
}

DWORD CDialogBuilder::FrameExStyle(const DialogTemplate& dlg) {
    return (dlg.nFrameStyle & DFS_APPWINDOW) ? WS_EX_APPWINDOW : 0;
}

DWORD CDialogBuilder::ItemStyle(const DialogItemTemplate& item) {
    DWORD style = WS_CHILD | WS_VISIBLE;
    if (item.nStyle & DIS_TABSTOP) style |= WS_TABSTOP;
    if (item.nStyle & DIS_DISABLED) style |= WS_DISABLED;
    if (item.nStyle & DIS_GROUP) style |= WS_GROUP;
    if (item.nStyle & DIS_BORDER) style |= WS_BORDER;
    if (item.nStyle & DIS_VSCROLL) style |= WS_VSCROLL;
    switch (item.cls) {
        case DialogItemClass::Button:
            style |= (item.nStyle & DIS_DEFPUSHBUTTON) ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
            break;
        case DialogItemClass::Static:
            // SS_LEFT, SS_CENTER and SS_ICON are values of one type field, not separate bits, so
            // just one is chosen; an icon wins over DIS_CENTER.
            if (item.nStyle & DIS_ICON)
                style |= SS_ICON;
            else
                style |= (item.nStyle & DIS_CENTER) ? SS_CENTER : SS_LEFT;
            if (item.nStyle & DIS_NOPREFIX) style |= SS_NOPREFIX;
            break;
        case DialogItemClass::ComboBox:
            if (item.nStyle & DIS_DROPDOWN) style |= CBS_DROPDOWN;
            if (item.nStyle & DIS_SORT) style |= CBS_SORT;
            break;
        case DialogItemClass::Progress:
            break;
    }
    return style;
}

DWORD CDialogBuilder::ItemExStyle(const DialogItemTemplate& item) {
    return (item.nStyle & DIS_SUNKEN) ? WS_EX_CLIENTEDGE : 0;
}

std::vector<WORD> CDialogBuilder::Build(const DialogTemplate& dlg) {
    std::vector<WORD> out;
    Put16(out, 1);       // dlgVer
    Put16(out, 0xFFFF);  // signature: DLGTEMPLATEEX
    Put32(out, 0);       // helpID
    Put32(out, FrameExStyle(dlg));
    Put32(out, FrameStyle(dlg));
    // The dialog manager reads as many items as this says, so it must match the loop below.
    Put16(out, static_cast<WORD>(dlg.items.size()));
    // Position (0, 0) and none of DS_CENTER, DS_CENTERMOUSE, DS_ABSALIGN: the window centres
    // itself when it first shows (CLoaderDlg, CAboutDlg).
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<WORD>(dlg.cx));
    Put16(out, static_cast<WORD>(dlg.cy));
    Put16(out, 0);  // no menu
    Put16(out, 0);  // the dialog class
    PutText(out, dlg.szCaption);
    // The font fields belong here only because FrameStyle sets DS_SETFONT; without that style they
    // would be read as the first item.
    Put16(out, static_cast<WORD>(dlg.nPointSize));
    Put16(out, FW_NORMAL);
    // Two byte-wide fields in one word; the low byte, italic, comes first in memory.
    out.push_back(MAKEWORD(FALSE, DEFAULT_CHARSET));  // italic, charset
    PutText(out, dlg.szFontName);

    for (const DialogItemTemplate& item : dlg.items) {
        // The texts before an item can end on an odd word, but the item must start on a DWORD
        // boundary.
        AlignDword(out);
        Put32(out, 0);  // helpID
        Put32(out, ItemExStyle(item));
        Put32(out, ItemStyle(item));
        Put16(out, static_cast<WORD>(item.x));
        Put16(out, static_cast<WORD>(item.y));
        Put16(out, static_cast<WORD>(item.cx));
        Put16(out, static_cast<WORD>(item.cy));
        Put32(out, static_cast<DWORD>(item.nId));
        PutText(out, item.szClassName);
        if (item.nStyle & DIS_ICON) {
            // The icon as a resource ordinal.
            Put16(out, 0xFFFF);
            Put16(out, static_cast<WORD>(item.nIconId));
        } else {
            PutText(out, item.szText);
        }
        Put16(out, 0);  // no creation data
    }
    return out;
}
