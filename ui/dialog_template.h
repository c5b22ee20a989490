#pragma once
// The main window's template as data: the dialog's frame and its controls in template order,
// which is also the tab order. CLoaderDlg walks the table to create its widgets.

#include <array>
#include <cstdint>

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
};

enum class DialogItemClass { Button, Static, ComboBox, Progress };

struct DialogItemTemplate {
    int nId;
    DialogItemClass cls;
    const char* szClassName;  // the class as the template names it
    const char* szText;
    int x, y, cx, cy;  // dialog units; a combo box's cy is its height with the list open
    std::uint32_t nStyle;
};

struct DialogTemplate {
    int nId;
    const char* szFontName;
    int nPointSize;
    int cx, cy;  // dialog units
    std::array<DialogItemTemplate, 28> items;
};

// IDD_LOADER_DIALOG.
const DialogTemplate& LoaderDialogTemplate();
