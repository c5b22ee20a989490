/*
 * Holds the two dialogs as constant tables: for each an array of items and a frame record that
 * refers to it, handed out by reference through the two accessors. Nothing is computed or changed
 * at run time. The arrays and the texts live as long as the program, so a caller may keep the
 * references and pointers it gets.
 */
#include "dialog_template.h"

#include "res/product_info.h"
#include "res/resource_ids.h"
#include "resource.h"

namespace {

// Short names for the rows below. The class constant selects the Win32 styles, while the class
// string beside it is what the built template names, so the two must agree in each row.
constexpr auto BUTTON = DialogItemClass::Button;
constexpr auto STATIC = DialogItemClass::Static;
constexpr auto COMBOBOX = DialogItemClass::ComboBox;
constexpr auto PROGRESS = DialogItemClass::Progress;

// Every static text of the main window starts a group.
constexpr std::uint32_t LABEL = DIS_GROUP;
constexpr std::uint32_t SUNKEN = DIS_SUNKEN | DIS_GROUP;
constexpr std::uint32_t SUNKEN_CENTRED = DIS_CENTER | DIS_SUNKEN | DIS_GROUP;

// Moving a row changes the path of the Tab key, not the control's place: with Receive disabled,
// Tab goes from OK to the port, Send, Open and Cancel. Labels sharing IDC_STATIC cannot be told
// apart by identifier, unlike "File to send" and "Expected time", which have their own. The widest
// rows end at 340, as in 7 + 333 and 290 + 50, which leaves 7 units of the width of 347 as the
// right margin.
const DialogItemTemplate g_loaderItems[] = {
    {IDOK, BUTTON, "BUTTON", "OK", 7, 132, 50, 14, DIS_DEFPUSHBUTTON | DIS_TABSTOP},
    {IDC_SENT_BYTES, STATIC, "STATIC", "0", 39, 112, 28, 14, SUNKEN_CENTRED},
    {IDC_PORT, COMBOBOX, "COMBOBOX", "", 54, 28, 50, 72,
     DIS_DROPDOWN | DIS_SORT | DIS_VSCROLL | DIS_TABSTOP},
    {IDC_RECEIVE, BUTTON, "BUTTON", "Receive program from IRD", 227, 28, 113, 14,
     DIS_TABSTOP | DIS_DISABLED},
    {IDC_SEND, BUTTON, "BUTTON", "Send program to IRD", 109, 28, 113, 14,
     DIS_DEFPUSHBUTTON | DIS_TABSTOP},
    {IDC_FILE_LABEL, STATIC, "STATIC", "File to send", 7, 10, 39, 8, LABEL},
    {IDC_OPEN, BUTTON, "BUTTON", "Open", 290, 7, 50, 14, DIS_TABSTOP},
    {IDC_STATIC, STATIC, "STATIC", "Port", 7, 31, 14, 8, LABEL},
    {IDC_ELAPSED, STATIC, "STATIC", "00:00", 54, 47, 23, 14, SUNKEN_CENTRED},
    {IDC_PROGRESS, PROGRESS, "msctls_progress32", "Progress1", 7, 91, 333, 14, DIS_BORDER},
    {IDC_LAST_STATUS, STATIC, "STATIC", "", 54, 68, 286, 14, SUNKEN},
    {IDC_PACKETS, STATIC, "STATIC", "0", 309, 112, 28, 14, SUNKEN_CENTRED},
    {IDC_RETRY, STATIC, "STATIC", "0", 270, 47, 23, 14, SUNKEN_CENTRED},
    {IDC_ACK, STATIC, "STATIC", "", 317, 47, 23, 14, SUNKEN_CENTRED},
    {IDC_TOTAL_BYTES, STATIC, "STATIC", "0", 164, 112, 28, 14, SUNKEN_CENTRED},
    {IDC_STATIC, STATIC, "STATIC", "Elapsed time", 7, 50, 42, 8, LABEL},
    {IDC_STATIC, STATIC, "STATIC", "Total", 142, 115, 17, 8, LABEL},
    {IDC_EXPECTED_LABEL, STATIC, "STATIC", "Expected time", 93, 50, 50, 8, LABEL},
    {IDC_EXPECTED, STATIC, "STATIC", "00:00", 147, 47, 23, 14, SUNKEN_CENTRED},
    {IDC_FILE_PATH, STATIC, "STATIC", "", 55, 7, 229, 14, SUNKEN},
    {IDC_STATIC, STATIC, "STATIC", "Last status", 7, 71, 38, 8, LABEL},
    {IDC_STATIC, STATIC, "STATIC", "Retry", 247, 50, 18, 8, LABEL},
    {IDC_STATIC, STATIC, "STATIC", "Packets", 279, 115, 27, 8, LABEL},
    {IDC_STATIC, STATIC, "STATIC", "Sending", 7, 115, 27, 8, LABEL},
    {IDC_STATIC, STATIC, "STATIC", "Byte", 70, 115, 15, 8, LABEL},
    {IDC_STATIC, STATIC, "STATIC", "Byte", 195, 115, 15, 8, LABEL},
    {IDC_STATIC, STATIC, "STATIC", "Ack", 300, 50, 13, 8, LABEL},
    {IDC_CANCEL_TRANSFER, BUTTON, "BUTTON", "Cancel", 290, 132, 50, 14, DIS_TABSTOP},
};

// The caption is joined from adjacent literals at compile time, so the QUORVEL macros in it must
// stay string literals.
const DialogTemplate g_loaderDialog = {
    IDD_LOADER_DIALOG,
    "MS Sans Serif",
    8,
    347,
    153,
    g_loaderItems,
    QUORVEL_NAME " " QUORVEL_VERSION " :: " QUORVEL_URL,
    DFS_VISIBLE | DFS_APPWINDOW,
};

// For the first row DIS_ICON makes the Win32 builder write the icon's number where the text would
// go, so its empty text is not used there.
const DialogItemTemplate g_aboutItems[] = {
    {IDC_STATIC, STATIC, "STATIC", "", 11, 13, 21, 20, DIS_ICON, IDR_MAINFRAME},
    {IDC_STATIC, STATIC, "STATIC", QUORVEL_NAME " Version " QUORVEL_VERSION, 40, 10, 119, 8,
     DIS_NOPREFIX | DIS_GROUP},
    {IDC_STATIC, STATIC, "STATIC", QUORVEL_MAKER, 40, 25, 119, 8, DIS_GROUP},
    {IDOK, BUTTON, "BUTTON", "OK", 151, 20, 59, 14, DIS_DEFPUSHBUTTON | DIS_GROUP | DIS_TABSTOP},
};

// DFS_NONE leaves WS_VISIBLE out of the Win32 style; a modal dialog is shown by the dialog manager
// all the same.
const DialogTemplate g_aboutDialog = {
    IDD_ABOUTBOX,
    "MS Sans Serif",
    8,
    217,
    55,
    g_aboutItems,
    "About " QUORVEL_NAME " :: " QUORVEL_URL,
    DFS_NONE,
};

}  // namespace

const DialogTemplate& LoaderDialogTemplate() {
    return g_loaderDialog;
}

const DialogTemplate& AboutDialogTemplate() {
    return g_aboutDialog;
}
