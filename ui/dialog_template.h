#pragma once
// The windows' templates as data: the dialog's frame and its controls in template order, which
// is also the tab order. Each window walks its table: the Qt window to create its widgets, the
// Win32 window to build the in-memory dialog template that the dialog manager creates.
// Toolkit-free.

#include <cstdint>
#include <span>

// Styles a control of the template can carry, as flags.
enum DialogItemStyle : std::uint32_t {
    DIS_NONE = 0,
    DIS_TABSTOP = 1u << 0,
    DIS_DISABLED = 1u << 1,
    DIS_DEFPUSHBUTTON = 1u << 2,  // the dialog's default button
    DIS_CENTER = 1u << 3,         // text centred
    DIS_SUNKEN = 1u << 4,         // sunken frame around a static
    DIS_BORDER = 1u << 5,         // thin border
    DIS_DROPDOWN = 1u << 6,       // combo box: editable field with a list
    DIS_SORT = 1u << 7,           // combo box: list sorted
    DIS_VSCROLL = 1u << 8,        // combo box: list scrolls
    DIS_NOPREFIX = 1u << 9,       // static: '&' shown as it stands
    DIS_GROUP = 1u << 10,         // starts a group (every static of the main window has it)
    DIS_ICON = 1u << 11,          // static: shows the icon whose resource id is nIconId
};

// Styles of a dialog's frame. Every dialog here is a modal frame with a caption and a system
// menu, with its font set, and no minimise or maximise box.
enum DialogFrameStyle : std::uint32_t {
    DFS_NONE = 0,
    DFS_VISIBLE = 1u << 0,    // shown when created
    DFS_APPWINDOW = 1u << 1,  // a taskbar button of its own
};

enum class DialogItemClass { Button, Static, ComboBox, Progress };

struct DialogItemTemplate {
    int nId;
    DialogItemClass cls;
    const char* szClassName;  // the class as the template names it
    const char* szText;
    int x, y, cx, cy;  // dialog units; a combo box's cy is its height with the list open
    std::uint32_t nStyle;
    int nIconId = 0;  // DIS_ICON: the icon resource shown
};

struct DialogTemplate {
    int nId;
    const char* szFontName;
    int nPointSize;
    int cx, cy;  // dialog units
    std::span<const DialogItemTemplate> items;
    const char* szCaption = "";
    std::uint32_t nFrameStyle = DFS_NONE;
};

// IDD_LOADER_DIALOG.
const DialogTemplate& LoaderDialogTemplate();
// IDD_ABOUTBOX.
const DialogTemplate& AboutDialogTemplate();
