#include "loader_dlg_win32.h"

#include <commctrl.h>
#include <commdlg.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>

#include "accessible_name_win32.h"
#include "app_name_win32.h"
#include "dialog_builder_win32.h"
#include "dialog_template.h"
#include "loader_commands.h"
#include "loader_texts.h"
#include "resource.h"
#include "serial/port_map.h"
#include "serial/system_console.h"
#include "transfer/wide_text_win32.h"
#include "widest_texts.h"

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace {

// "name\0pattern\0...\0\0", as OPENFILENAMEW takes its filters.
std::wstring ChooserFilterText() {
    std::wstring text;
    for (const ChooserFilter& filter : CHOOSER_FILTERS) {
        text += CWideText::FromUtf8(filter.szName);
        text += L'\0';
        text += CWideText::FromUtf8(filter.szPattern);
        text += L'\0';
    }
    text += L'\0';
    return text;
}

// The longest path the W functions take, with its terminating zero.
constexpr size_t LONG_PATH_CHARS = 32768;

// What assistive technology reads each field as: the label it stands after.
struct AccessibleField {
    int nId;
    const wchar_t* szName;
};
constexpr AccessibleField ACCESSIBLE_FIELDS[] = {
    {IDC_FILE_PATH, L"File to send"},
    {IDC_PORT, L"Port"},
    {IDC_ELAPSED, L"Elapsed time"},
    {IDC_EXPECTED, L"Expected time"},
    {IDC_RETRY, L"Retry"},
    {IDC_ACK, L"Last received byte"},
    {IDC_LAST_STATUS, L"Last status"},
    {IDC_PROGRESS, L"Progress"},
    {IDC_SENT_BYTES, L"Bytes sent"},
    {IDC_TOTAL_BYTES, L"Total bytes"},
    {IDC_PACKETS, L"Packets"},
};

void SetItemText(HWND hDlg, int nId, const std::string& text) {
    SetDlgItemTextW(hDlg, nId, CWideText::FromUtf8(text).c_str());
    // The step and the outcome, told to assistive technology as they change.
    if (nId == IDC_LAST_STATUS)
        NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, GetDlgItem(hDlg, nId), OBJID_CLIENT, CHILDID_SELF);
}

std::string WindowText(HWND hWnd) {
    const int n = GetWindowTextLengthW(hWnd);
    std::wstring text(static_cast<size_t>(n > 0 ? n : 0) + 1, L'\0');
    const int got = GetWindowTextW(hWnd, text.data(), static_cast<int>(text.size()));
    return CWideText::ToUtf8(text.data(), got > 0 ? got : 0);
}

SIZE TextExtent(HDC hdc, const std::string& text) {
    const std::wstring wide = CWideText::FromUtf8(text);
    SIZE size = {};
    GetTextExtentPoint32W(hdc, wide.c_str(), static_cast<int>(wide.size()), &size);
    return size;
}

// The box being opened on this thread is centred over this window (a message box places
// itself on the screen otherwise).
thread_local HWND t_hCentreOver = nullptr;
thread_local HHOOK t_hCentreHook = nullptr;

LRESULT CALLBACK CentreBoxHook(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode == HCBT_ACTIVATE && t_hCentreOver != nullptr) {
        HWND hBox = reinterpret_cast<HWND>(wParam);
        RECT over = {};
        RECT box = {};
        GetWindowRect(t_hCentreOver, &over);
        GetWindowRect(hBox, &box);
        const int cx = box.right - box.left;
        const int cy = box.bottom - box.top;
        int x = over.left + (over.right - over.left - cx) / 2;
        int y = over.top + (over.bottom - over.top - cy) / 2;
        // On the screen all the same, when the window is near its edge.
        MONITORINFO monitor = {sizeof monitor, {}, {}, 0};
        if (GetMonitorInfoW(MonitorFromWindow(t_hCentreOver, MONITOR_DEFAULTTONEAREST), &monitor)) {
            const RECT& work = monitor.rcWork;
            x = std::max(static_cast<int>(work.left),
                         std::min(x, static_cast<int>(work.right) - cx));
            y = std::max(static_cast<int>(work.top),
                         std::min(y, static_cast<int>(work.bottom) - cy));
        }
        SetWindowPos(hBox, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        // Once: the box's own children do not move.
        t_hCentreOver = nullptr;
    }
    return CallNextHookEx(t_hCentreHook, nCode, wParam, lParam);
}

// The window whose shortcuts the thread's dialog loop sees.
thread_local CLoaderDlg* t_pShortcutWindow = nullptr;

}  // namespace

CLoaderDlg::CLoaderDlg(HWND hParent)
    : m_hParent(hParent),
      m_hWnd(nullptr),
      m_calls([this] {
          if (m_hWnd != nullptr) PostMessageA(m_hWnd, WM_SERVE_CALLS, 0, 0);
      }),
      m_hIcon(LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDR_MAINFRAME))),
      m_discovery([] { return CPortDiscovery::List(); }) {}

CLoaderDlg::~CLoaderDlg() {
    // The worker may be inside one of this window's calls: it must be at rest for good before
    // any member it reaches goes away.
    m_downloader.Shutdown();
    m_calls.Close();
    // The window, and with it every control that used them, is gone by now.
    for (HFONT font : m_fonts) DeleteObject(font);
}

void CLoaderDlg::SetStartDir(const char* dir) {
    m_strStartDir = dir != nullptr ? dir : "";
}

INT_PTR CLoaderDlg::DoModal() {
    const std::vector<WORD> tmpl = CDialogBuilder::Build(LoaderDialogTemplate());
    // A single-threaded apartment: the chooser wants one, and the controls' accessible objects
    // are handed out through COM.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Its shortcuts are caught in the dialog's own message loop, which knows no accelerators.
    t_pShortcutWindow = this;
    m_hShortcuts =
        SetWindowsHookExW(WH_MSGFILTER, &CLoaderDlg::ShortcutHook, nullptr, GetCurrentThreadId());
    const INT_PTR result = DialogBoxIndirectParamW(
        GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(tmpl.data()), m_hParent,
        &CLoaderDlg::DialogProc, reinterpret_cast<LPARAM>(this));
    if (m_hShortcuts != nullptr) UnhookWindowsHookEx(m_hShortcuts);
    m_hShortcuts = nullptr;
    t_pShortcutWindow = nullptr;
    if (SUCCEEDED(com)) CoUninitialize();
    return result;
}

INT_PTR CALLBACK CLoaderDlg::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CLoaderDlg* pThis = nullptr;
    if (message == WM_INITDIALOG) {
        pThis = reinterpret_cast<CLoaderDlg*>(lParam);
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, lParam);
        pThis->m_hWnd = hWnd;
    } else {
        pThis = reinterpret_cast<CLoaderDlg*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    }
    return pThis != nullptr ? pThis->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR CLoaderDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            return OnInitDialog();
        case WM_SYSCOMMAND:
            if ((wParam & 0xFFF0) == IDM_ABOUTBOX) {
                OnSysCommand(static_cast<UINT>(wParam));
                return TRUE;
            }
            return FALSE;  // move, size, close and the rest: the default processing
        case WM_PAINT:
            if (IsIconic(m_hWnd)) {
                OnPaint();
                return TRUE;
            }
            return FALSE;
        case WM_QUERYDRAGICON:
            // One of the messages whose result the dialog procedure returns itself.
            return reinterpret_cast<INT_PTR>(m_hIcon);
        case WM_COMMAND:
            OnCommand(LOWORD(wParam), HIWORD(wParam));
            return TRUE;
        case WM_TIMER:
            OnTimer(wParam);
            return FALSE;  // every tick goes on to the default processing too
        case WM_SERVE_CALLS:
            m_calls.ServeAll();
            return TRUE;
        case WM_SHOW_START_BOXES:
            ShowStartBoxes();
            return TRUE;
        case WM_PORT_PICKED:
            ShowPickedPortName();
            return TRUE;
        case WM_NOTIFY: {
            auto* header = reinterpret_cast<NMHDR*>(lParam);
            if (header != nullptr && header->hwndFrom == m_hTip && header->code == TTN_GETDISPINFOW)
                OnTooltipText(*reinterpret_cast<NMTTDISPINFOW*>(lParam));
            return TRUE;
        }
        case WM_DPICHANGED:
            // The system scales the dialog and its font; the figures' font follows after it.
            PostMessageW(m_hWnd, WM_REFIT, 0, 0);
            return FALSE;
        case WM_REFIT:
            FitFigures();
            return TRUE;
        case WM_DESTROY:
            OnDestroy();
            return FALSE;
        default:
            return FALSE;
    }
}

void CLoaderDlg::SetChosenFile(const std::string& path) {
    const std::wstring wide = CWideText::FromUtf8(path);
    std::wstring full(LONG_PATH_CHARS, L'\0');
    const DWORD n =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    m_strFilePath = (n > 0 && n < full.size()) ? CWideText::ToUtf8(full.c_str()) : path;
}

BOOL CLoaderDlg::OnInitDialog() {
    DoDataExchange(false);
    if (!m_strFilePath.empty()) SetItemText(m_hWnd, IDC_FILE_PATH, m_strFilePath);

    HMENU hSysMenu = GetSystemMenu(m_hWnd, FALSE);
    if (hSysMenu != nullptr) {
        char about[256] = {};
        LoadStringA(GetModuleHandleA(nullptr), IDS_ABOUTBOX, about, sizeof about);
        if (about[0] != '\0') {
            AppendMenuA(hSysMenu, MF_SEPARATOR, 0, nullptr);
            AppendMenuA(hSysMenu, MF_STRING, IDM_ABOUTBOX, about);
        }
    }

    SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    FillPortList();
    HWND hCombo = GetDlgItem(m_hWnd, IDC_PORT);
    SendMessageA(hCombo, CB_SETCURSEL, 0, 0);
    const LRESULT selected = SendMessageA(hCombo, CB_GETCURSEL, 0, 0);
    m_strPort = "COM" + std::to_string(selected + 1);

    // The path's start gives way before its file name does.
    HWND hPath = GetDlgItem(m_hWnd, IDC_FILE_PATH);
    SetWindowLongPtrW(hPath, GWL_STYLE,
                      GetWindowLongPtrW(hPath, GWL_STYLE) | SS_PATHELLIPSIS | SS_NOTIFY);
    FitFigures();
    SetUpTooltips();
    for (const AccessibleField& field : ACCESSIBLE_FIELDS)
        CAccessibleName::Name(GetDlgItem(m_hWnd, field.nId), field.szName);
    // The port field's own edit control is where the focus is when the user types a port.
    COMBOBOXINFO combo = {};
    combo.cbSize = sizeof combo;
    if (GetComboBoxInfo(GetDlgItem(m_hWnd, IDC_PORT), &combo))
        CAccessibleName::Name(combo.hwndItem, L"Port");

    CenterOnScreen();
    // Its failures are reported by the engine and the link themselves, in boxes that wait for
    // the window to show (MessageBox).
    m_downloader.Init(this, m_strPort.c_str());
    // The dialog manager gives the focus to the first control in tab order, OK.
    return TRUE;
}

void CLoaderDlg::CenterOnScreen() {
    RECT window = {};
    RECT work = {};
    GetWindowRect(m_hWnd, &window);
    if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0)) return;
    const int cx = window.right - window.left;
    const int cy = window.bottom - window.top;
    SetWindowPos(m_hWnd, nullptr, work.left + (work.right - work.left - cx) / 2,
                 work.top + (work.bottom - work.top - cy) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CLoaderDlg::FillPortList() {
    HWND hCombo = GetDlgItem(m_hWnd, IDC_PORT);
    const std::vector<CPortList::Entry> entries =
        CPortList::Build(m_discovery ? m_discovery() : std::vector<SerialPortInfo>{});
    const LRESULT selected = SendMessageA(hCombo, CB_GETCURSEL, 0, 0);
    const std::string text = ItemText(IDC_PORT);
    const bool bFirst = m_ports.empty();
    const std::string selectedDevice =
        selected >= CPortMap::COM_PORT_COUNT && static_cast<size_t>(selected) < m_ports.size()
            ? m_ports[static_cast<size_t>(selected)].strDevice
            : std::string();

    // COM1..COM4 go in once, through the sorted list; the found devices follow them in their
    // own order (CB_INSERTSTRING does not sort), so that COM10 does not land before COM2.
    while (SendMessageA(hCombo, CB_GETCOUNT, 0, 0) > CPortMap::COM_PORT_COUNT)
        SendMessageA(hCombo, CB_DELETESTRING, CPortMap::COM_PORT_COUNT, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i < static_cast<size_t>(CPortMap::COM_PORT_COUNT)) {
            if (bFirst)
                SendMessageW(
                    hCombo, CB_ADDSTRING, 0,
                    reinterpret_cast<LPARAM>(CWideText::FromUtf8(entries[i].strText).c_str()));
        } else {
            SendMessageW(hCombo, CB_INSERTSTRING, static_cast<WPARAM>(-1),
                         reinterpret_cast<LPARAM>(CWideText::FromUtf8(entries[i].strText).c_str()));
        }
    }
    m_ports = entries;
    FitDroppedWidth();
    if (bFirst) return;

    // A refresh keeps what the user chose or typed.
    if (selected >= CPortMap::COM_PORT_COUNT) {
        int again = -1;
        for (size_t i = CPortMap::COM_PORT_COUNT; i < m_ports.size(); ++i)
            if (m_ports[i].strDevice == selectedDevice) again = static_cast<int>(i);
        SendMessageA(hCombo, CB_SETCURSEL, static_cast<WPARAM>(again), 0);
        // A device that went away stays named in the field, so a Send reports it by name.
        SetWindowTextW(hCombo, CWideText::FromUtf8(selectedDevice).c_str());
    } else if (selected >= 0 && m_ports[static_cast<size_t>(selected)].strText != text) {
        SetWindowTextW(hCombo, CWideText::FromUtf8(text).c_str());
    }
}

void CLoaderDlg::DoDataExchange(bool bSaveAndValidate) {
    if (bSaveAndValidate)
        m_strPort = ItemText(IDC_PORT);
    else
        SetItemText(m_hWnd, IDC_PORT, m_strPort);
}

void CLoaderDlg::OnCommand(int nId, int nCode) {
    if (nId == IDC_PORT) {
        // A new selection counts from the next Send on; the list is found again as it opens.
        if (nCode == CBN_DROPDOWN) FillPortList();
        // The combo box writes the entry into the field after telling of the pick.
        if (nCode == CBN_SELCHANGE) PostMessageW(m_hWnd, WM_PORT_PICKED, 0, 0);
        return;
    }
    if (nCode != BN_CLICKED) return;
    switch (nId) {
        case IDC_OPEN:
            CLoaderCommands::Open(m_downloader, *this);
            break;
        case IDC_RECEIVE:
            CLoaderCommands::Receive(*this);
            break;
        case IDC_SEND:
            CLoaderCommands::Send(m_downloader, *this, CSystemConsole::Devices());
            break;
        case IDC_CANCEL_TRANSFER:
            CLoaderCommands::Cancel(m_downloader);
            m_downloader.Shutdown();
            EndDialog(m_hWnd, IDCANCEL);
            break;
        case IDOK:
            if (!MayClose()) break;
            DoDataExchange(true);
            m_downloader.Shutdown();
            EndDialog(m_hWnd, IDOK);
            break;
        case IDCANCEL:  // Esc and the close box
            if (!MayClose()) break;
            m_downloader.Shutdown();
            EndDialog(m_hWnd, IDCANCEL);
            break;
        default:
            break;
    }
}

bool CLoaderDlg::MayClose() {
    // A second close while the question is up is no answer to it.
    if (m_bAsking) return false;
    return CLoaderCommands::MayClose(m_downloader, [this] {
        m_bAsking = true;
        const int answer =
            Box(TEXT_CLOSE_WHILE_RUNNING, MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2);
        m_bAsking = false;
        return answer == IDYES;
    });
}

void CLoaderDlg::OnSysCommand(UINT nID) {
    if ((nID & 0xFFF0) == IDM_ABOUTBOX && m_about) m_about(m_hWnd);
}

void CLoaderDlg::OnPaint() {
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(m_hWnd, &ps);
    SendMessageA(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0);
    const int cx = GetSystemMetrics(SM_CXICON);
    const int cy = GetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(m_hWnd, &rect);
    const int x = (rect.right - rect.left - cx + 1) / 2;
    const int y = (rect.bottom - rect.top - cy + 1) / 2;
    DrawIcon(hdc, x, y, m_hIcon);
    EndPaint(m_hWnd, &ps);
}

void CLoaderDlg::OnTimer(UINT_PTR nIDEvent) {
    if (m_clock.Tick(static_cast<int>(nIDEvent))) SetItemText(m_hWnd, IDC_ELAPSED, m_clock.Text());
}

void CLoaderDlg::OnDestroy() {
    // Closed some other way than the buttons: the worker still stops while the controls exist.
    m_downloader.Shutdown();
}

void CLoaderDlg::StartClock() {
    m_clock.Start();
    // A start while it runs begins the period afresh.
    SetTimer(m_hWnd, IDT_ELAPSED, ELAPSED_PERIOD_MS, nullptr);
}

int CLoaderDlg::ChooseFile() {
    // Room for the longest path the system takes, not MAX_PATH.
    std::wstring file(LONG_PATH_CHARS, L'\0');
    const std::wstring initial = CWideText::FromUtf8(CHOOSER_INITIAL_NAME);
    std::copy(initial.begin(), initial.end(), file.begin());
    const std::wstring filter = ChooserFilterText();
    const std::wstring defExt = CWideText::FromUtf8(CHOOSER_DEFAULT_EXT);
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = m_hWnd;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrDefExt = defExt.c_str();
    // OFN_EXPLORER: the read-only check box shows, and a name that does not exist is accepted
    // (the engine finds it missing when it loads). The choice changes neither the current
    // directory nor the user's list of recent documents.
    ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_DONTADDTORECENT;
    if (!m_strStartDir.empty()) SetCurrentDirectoryW(CWideText::FromUtf8(m_strStartDir).c_str());

    const BOOL bChosen = m_chooser ? m_chooser(ofn) : GetOpenFileNameW(&ofn);
    if (!bChosen || file[0] == L'\0') return 0;

    std::wstring full(LONG_PATH_CHARS, L'\0');
    const DWORD n =
        GetFullPathNameW(file.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    m_strFilePath = CWideText::ToUtf8((n > 0 && n < full.size()) ? full.c_str() : file.c_str());
    SetItemText(m_hWnd, IDC_FILE_PATH, m_strFilePath);
    return 1;
}

int CLoaderDlg::StartElapsedClock() {
    CallOnUiThread([this] { StartClock(); });
    return 1;
}

std::string CLoaderDlg::ItemText(int nId) const {
    return WindowText(GetDlgItem(m_hWnd, nId));
}

void CLoaderDlg::SetDlgItemText(int nId, const char* text) {
    CallOnUiThread([this, nId, text] { SetItemText(m_hWnd, nId, text != nullptr ? text : ""); });
}

void CLoaderDlg::ApplyUpdates(const std::vector<OwnerUpdate>& updates) {
    // One trip to this thread for the whole step, however many controls it touches.
    CallOnUiThread([this, &updates] {
        for (const OwnerUpdate& update : updates) {
            if (update.kind == OwnerUpdate::ProgressPos)
                SendDlgItemMessageA(m_hWnd, IDC_PROGRESS, PBM_SETPOS,
                                    static_cast<WPARAM>(update.nValue), 0);
            else
                SetItemText(m_hWnd, update.nId, update.text);
        }
    });
}

std::string CLoaderDlg::GetFilePath() {
    std::string path;
    CallOnUiThread([this, &path] { path = ItemText(IDC_FILE_PATH); });
    return path;
}

void CLoaderDlg::SetProgressRange(int nUpper) {
    // PBM_SETRANGE32: PBM_SETRANGE carries 16 bits, and the 65,536 packets of the largest image
    // would make its range 0 .. 0.
    CallOnUiThread(
        [this, nUpper] { SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETRANGE32, 0, nUpper); });
}

void CLoaderDlg::SetProgressPos(int nPos) {
    CallOnUiThread([this, nPos] {
        SendDlgItemMessageA(m_hWnd, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(nPos), 0);
    });
}

std::string CLoaderDlg::GetSelectedPort() {
    std::string port;
    CallOnUiThread([this, &port] {
        const LRESULT selected = SendDlgItemMessageA(m_hWnd, IDC_PORT, CB_GETCURSEL, 0, 0);
        port = CPortList::PortFor(m_ports, static_cast<int>(selected), ItemText(IDC_PORT));
    });
    return port;
}

void CLoaderDlg::KillElapsedTimer() {
    CallOnUiThread([this] { KillTimer(m_hWnd, IDT_ELAPSED); });
}

void CLoaderDlg::MessageBox(const char* text, const char* detail) {
    std::string message = text != nullptr ? text : "";
    if (detail != nullptr && detail[0] != '\0') message += std::string("\n\n") + detail;
    CallOnUiThread([this, &message] {
        // Before the window shows (the start-up's port error), the box waits for it: shown at
        // once it would stand alone in the screen's corner.
        if (!IsWindowVisible(m_hWnd)) {
            m_startBoxes.push_back(message);
            if (m_startBoxes.size() == 1) PostMessageW(m_hWnd, WM_SHOW_START_BOXES, 0, 0);
            return;
        }
        Box(message, MB_OK | MB_ICONEXCLAMATION);
    });
}

void CLoaderDlg::ServePendingCalls() {
    m_calls.ServeAll();
}

void CLoaderDlg::CallOnUiThread(const std::function<void()>& fn) {
    m_calls.Call(fn);
}

int CLoaderDlg::Box(const std::string& text, UINT nType) {
    t_hCentreOver = m_hWnd;
    t_hCentreHook = SetWindowsHookExW(WH_CBT, CentreBoxHook, nullptr, GetCurrentThreadId());
    const int answer = MessageBoxW(m_hWnd, CWideText::FromUtf8(text).c_str(),
                                   CWideText::FromUtf8(AppName()).c_str(), nType);
    if (t_hCentreHook != nullptr) UnhookWindowsHookEx(t_hCentreHook);
    t_hCentreHook = nullptr;
    t_hCentreOver = nullptr;
    return answer;
}

void CLoaderDlg::ShowStartBoxes() {
    const std::vector<std::string> boxes = std::move(m_startBoxes);
    m_startBoxes.clear();
    for (const std::string& text : boxes) Box(text, MB_OK | MB_ICONEXCLAMATION);
    if (boxes.empty()) return;
    // The port did not open: the user's next move is another port, and Enter there sends
    // rather than ending the program.
    SendMessageW(m_hWnd, DM_SETDEFID, IDC_SEND, 0);
    SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(m_hWnd, IDC_PORT)),
                 TRUE);
}

void CLoaderDlg::FitFigures() {
    const DialogTemplate& dlg = LoaderDialogTemplate();
    HFONT dialogFont = reinterpret_cast<HFONT>(SendMessageW(m_hWnd, WM_GETFONT, 0, 0));
    HDC hdc = GetDC(m_hWnd);
    // Whether a font holds every text of a control in its client area.
    const auto fits = [&](HFONT font, HWND hCtrl, const std::vector<std::string>& texts) {
        RECT area = {};
        GetClientRect(hCtrl, &area);
        HGDIOBJ old = SelectObject(hdc, font);
        TEXTMETRICW tm = {};
        GetTextMetricsW(hdc, &tm);
        bool ok = tm.tmHeight <= area.bottom - area.top;
        for (const std::string& text : texts)
            ok = ok && TextExtent(hdc, text).cx <= area.right - area.left;
        SelectObject(hdc, old);
        return ok;
    };

    std::vector<std::pair<HWND, std::vector<std::string>>> tight;
    for (const DialogItemTemplate& item : dlg.items) {
        std::vector<std::string> texts = CWidestTexts::For(item.nId);
        if (texts.empty()) continue;
        texts.push_back(item.szText);
        HWND hCtrl = GetDlgItem(m_hWnd, item.nId);
        SendMessageW(hCtrl, WM_SETFONT, reinterpret_cast<WPARAM>(dialogFont), FALSE);
        if (!fits(dialogFont, hCtrl, texts)) tight.emplace_back(hCtrl, texts);
    }
    for (HFONT font : m_fonts) DeleteObject(font);
    m_fonts.clear();
    if (tight.empty() || dialogFont == nullptr) {
        ReleaseDC(m_hWnd, hdc);
        return;
    }

    // One narrower font for all of them, at the dialog font's height: a narrow face where the
    // system has one, else an outline face drawn narrower, step by step, until the figures fit.
    LOGFONTW base = {};
    GetObjectW(dialogFont, sizeof base, &base);
    TEXTMETRICW baseMetrics = {};
    HGDIOBJ old = SelectObject(hdc, dialogFont);
    GetTextMetricsW(hdc, &baseMetrics);
    SelectObject(hdc, old);
    const auto make = [&](const wchar_t* face, LONG width) {
        LOGFONTW lf = base;
        lf.lfWidth = width;
        lf.lfOutPrecision = OUT_TT_PRECIS;
        lstrcpynW(lf.lfFaceName, face, LF_FACESIZE);
        return CreateFontIndirectW(&lf);
    };
    const auto fitsAll = [&](HFONT font) {
        return std::all_of(tight.begin(), tight.end(),
                           [&](const auto& c) { return fits(font, c.first, c.second); });
    };
    HFONT chosen = nullptr;
    for (const wchar_t* face : {L"Arial Narrow", L"Liberation Sans Narrow"}) {
        HFONT font = make(face, 0);
        wchar_t got[LF_FACESIZE] = {};
        old = SelectObject(hdc, font);
        GetTextFaceW(hdc, LF_FACESIZE, got);
        SelectObject(hdc, old);
        // The font mapper gives another face for one the system does not have.
        if (lstrcmpiW(got, face) == 0 && fitsAll(font)) {
            chosen = font;
            break;
        }
        DeleteObject(font);
    }
    for (LONG width = baseMetrics.tmAveCharWidth; chosen == nullptr && width > 0; --width) {
        HFONT font = make(L"Arial", width);
        if (fitsAll(font) || width == 1)
            chosen = font;
        else
            DeleteObject(font);
    }
    ReleaseDC(m_hWnd, hdc);
    m_fonts.push_back(chosen);
    for (const auto& c : tight)
        SendMessageW(c.first, WM_SETFONT, reinterpret_cast<WPARAM>(chosen), TRUE);
}

void CLoaderDlg::SetUpTooltips() {
    m_hTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                             WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, m_hWnd, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    if (m_hTip == nullptr) return;
    // Paths run long: the tip wraps at the screen's width rather than running off it.
    SendMessageW(m_hTip, TTM_SETMAXTIPWIDTH, 0, GetSystemMetrics(SM_CXSCREEN) / 2);
    std::vector<HWND> tools = {GetDlgItem(m_hWnd, IDC_FILE_PATH), GetDlgItem(m_hWnd, IDC_PORT)};
    // The mouse over the port field is over the combo box's own edit control.
    COMBOBOXINFO combo = {};
    combo.cbSize = sizeof combo;
    if (GetComboBoxInfo(tools[1], &combo) && combo.hwndItem != nullptr)
        tools.push_back(combo.hwndItem);
    for (HWND hTool : tools) {
        TTTOOLINFOW tool = {};
        tool.cbSize = sizeof tool;
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = m_hWnd;
        tool.uId = reinterpret_cast<UINT_PTR>(hTool);
        // The text is asked for as the tip shows, so it is always the field's whole text.
        tool.lpszText = LPSTR_TEXTCALLBACKW;
        SendMessageW(m_hTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
}

void CLoaderDlg::OnTooltipText(NMTTDISPINFOW& info) {
    HWND hTool = reinterpret_cast<HWND>(info.hdr.idFrom);
    HWND hPort = GetDlgItem(m_hWnd, IDC_PORT);
    if (GetParent(hTool) == hPort) hTool = hPort;
    m_tipText = CWideText::FromUtf8(WindowText(hTool));
    info.lpszText = m_tipText.data();
}

void CLoaderDlg::FitDroppedWidth() {
    HWND hCombo = GetDlgItem(m_hWnd, IDC_PORT);
    HDC hdc = GetDC(hCombo);
    HGDIOBJ old =
        SelectObject(hdc, reinterpret_cast<HFONT>(SendMessageW(hCombo, WM_GETFONT, 0, 0)));
    LONG widest = 0;
    for (const CPortList::Entry& entry : m_ports)
        widest = std::max(widest, TextExtent(hdc, entry.strText).cx);
    SelectObject(hdc, old);
    ReleaseDC(hCombo, hdc);
    // The list's frame, the item's margins and a scroll bar, should the list scroll.
    widest += 2 * GetSystemMetrics(SM_CXEDGE) + GetSystemMetrics(SM_CXVSCROLL) + 8;
    SendMessageW(hCombo, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(widest), 0);
}

void CLoaderDlg::ShowPickedPortName() {
    HWND hCombo = GetDlgItem(m_hWnd, IDC_PORT);
    const LRESULT selected = SendMessageW(hCombo, CB_GETCURSEL, 0, 0);
    if (selected < 0 || static_cast<size_t>(selected) >= m_ports.size()) return;
    // The name alone: the description is for choosing, and a narrow field would show its end.
    // The port it names is the same one (CPortList::PortFor).
    const std::string& name = m_ports[static_cast<size_t>(selected)].strDevice;
    if (WindowText(hCombo) != name) SetWindowTextW(hCombo, CWideText::FromUtf8(name).c_str());
}

LRESULT CALLBACK CLoaderDlg::ShortcutHook(int nCode, WPARAM wParam, LPARAM lParam) {
    CLoaderDlg* dlg = t_pShortcutWindow;
    if (nCode == MSGF_DIALOGBOX && dlg != nullptr && lParam != 0 &&
        dlg->OnShortcut(*reinterpret_cast<const MSG*>(lParam)))
        return TRUE;  // taken: the dialog does not see the key
    return CallNextHookEx(dlg != nullptr ? dlg->m_hShortcuts : nullptr, nCode, wParam, lParam);
}

bool CLoaderDlg::OnShortcut(const MSG& msg) {
    if (msg.message != WM_KEYDOWN || m_hWnd == nullptr) return false;
    // Only in this window: a box or the About box over it has keys of its own.
    if (msg.hwnd != m_hWnd && !IsChild(m_hWnd, msg.hwnd)) return false;
    if (GetKeyState(VK_CONTROL) >= 0 || GetKeyState(VK_MENU) < 0) return false;
    int nId = 0;
    if (msg.wParam == 'O') nId = IDC_OPEN;
    if (msg.wParam == VK_RETURN) nId = IDC_SEND;
    if (nId == 0) return false;
    // As a click of the button: the same command, whichever control has the focus.
    PostMessageW(m_hWnd, WM_COMMAND, MAKEWPARAM(nId, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(m_hWnd, nId)));
    return true;
}
