#include "loader_dlg_win32.h"

#include <commctrl.h>
#include <commdlg.h>

#include <cstdio>

#include "app_name_win32.h"
#include "dialog_builder_win32.h"
#include "dialog_template.h"
#include "loader_commands.h"
#include "loader_texts.h"
#include "resource.h"
#include "serial/port_map.h"

namespace {

// "name\0pattern\0...\0\0", as OPENFILENAMEA takes its filters.
std::string ChooserFilterText() {
    std::string text;
    for (const ChooserFilter& filter : CHOOSER_FILTERS) {
        text += filter.szName;
        text += '\0';
        text += filter.szPattern;
        text += '\0';
    }
    text += '\0';
    return text;
}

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
}

void CLoaderDlg::SetStartDir(const char* dir) {
    m_strStartDir = dir != nullptr ? dir : "";
}

INT_PTR CLoaderDlg::DoModal() {
    const std::vector<WORD> tmpl = CDialogBuilder::Build(LoaderDialogTemplate());
    return DialogBoxIndirectParamA(GetModuleHandleA(nullptr),
                                   reinterpret_cast<LPCDLGTEMPLATEA>(tmpl.data()), m_hParent,
                                   &CLoaderDlg::DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CLoaderDlg::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CLoaderDlg* pThis = nullptr;
    if (message == WM_INITDIALOG) {
        pThis = reinterpret_cast<CLoaderDlg*>(lParam);
        SetWindowLongPtrA(hWnd, GWLP_USERDATA, lParam);
        pThis->m_hWnd = hWnd;
    } else {
        pThis = reinterpret_cast<CLoaderDlg*>(GetWindowLongPtrA(hWnd, GWLP_USERDATA));
    }
    return pThis != nullptr ? pThis->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR CLoaderDlg::OnMessage(UINT message, WPARAM wParam, [[maybe_unused]] LPARAM lParam) {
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
        case WM_DESTROY:
            OnDestroy();
            return FALSE;
        default:
            return FALSE;
    }
}

void CLoaderDlg::SetChosenFile(const std::string& path) {
    char full[MAX_PATH] = {};
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    m_strFilePath = (n > 0 && n < sizeof full) ? full : path;
}

BOOL CLoaderDlg::OnInitDialog() {
    DoDataExchange(false);
    if (!m_strFilePath.empty()) SetDlgItemTextA(m_hWnd, IDC_FILE_PATH, m_strFilePath.c_str());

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

    CenterOnScreen();
    // Its failures are reported by the engine and the link themselves.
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
                SendMessageA(hCombo, CB_ADDSTRING, 0,
                             reinterpret_cast<LPARAM>(entries[i].strText.c_str()));
        } else {
            SendMessageA(hCombo, CB_INSERTSTRING, static_cast<WPARAM>(-1),
                         reinterpret_cast<LPARAM>(entries[i].strText.c_str()));
        }
    }
    m_ports = entries;
    if (bFirst) return;

    // A refresh keeps what the user chose or typed.
    if (selected >= CPortMap::COM_PORT_COUNT) {
        int again = -1;
        for (size_t i = CPortMap::COM_PORT_COUNT; i < m_ports.size(); ++i)
            if (m_ports[i].strDevice == selectedDevice) again = static_cast<int>(i);
        SendMessageA(hCombo, CB_SETCURSEL, static_cast<WPARAM>(again), 0);
        // A device that went away stays named in the field, so a Send reports it by name.
        if (again < 0) SetWindowTextA(hCombo, selectedDevice.c_str());
    } else if (selected >= 0 && m_ports[static_cast<size_t>(selected)].strText != text) {
        SetWindowTextA(hCombo, text.c_str());
    }
}

void CLoaderDlg::DoDataExchange(bool bSaveAndValidate) {
    if (bSaveAndValidate)
        m_strPort = ItemText(IDC_PORT);
    else
        SetDlgItemTextA(m_hWnd, IDC_PORT, m_strPort.c_str());
}

void CLoaderDlg::OnCommand(int nId, int nCode) {
    if (nId == IDC_PORT) {
        // A new selection counts from the next Send on; the list is found again as it opens.
        if (nCode == CBN_DROPDOWN) FillPortList();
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
            CLoaderCommands::Send(m_downloader, *this);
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
        const int answer = MessageBoxA(m_hWnd, TEXT_CLOSE_WHILE_RUNNING, AppName().c_str(),
                                       MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2);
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
    if (m_clock.Tick(static_cast<int>(nIDEvent)))
        SetDlgItemTextA(m_hWnd, IDC_ELAPSED, m_clock.Text().c_str());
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
    char file[MAX_PATH] = {};
    std::snprintf(file, sizeof file, "%s", CHOOSER_INITIAL_NAME);
    const std::string filter = ChooserFilterText();
    OPENFILENAMEA ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = m_hWnd;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.lpstrDefExt = CHOOSER_DEFAULT_EXT;
    // Only OFN_EXPLORER: the read-only check box shows, and a name that does not exist is
    // accepted (the engine finds it missing when it loads).
    ofn.Flags = OFN_EXPLORER;
    if (!m_strStartDir.empty()) SetCurrentDirectoryA(m_strStartDir.c_str());

    const BOOL bChosen = m_chooser ? m_chooser(ofn) : GetOpenFileNameA(&ofn);
    if (!bChosen || file[0] == '\0') return 0;

    char full[MAX_PATH] = {};
    const DWORD n = GetFullPathNameA(file, sizeof full, full, nullptr);
    m_strFilePath = (n > 0 && n < sizeof full) ? full : file;
    SetDlgItemTextA(m_hWnd, IDC_FILE_PATH, m_strFilePath.c_str());
    return 1;
}

int CLoaderDlg::StartElapsedClock() {
    CallOnUiThread([this] { StartClock(); });
    return 1;
}

std::string CLoaderDlg::ItemText(int nId) const {
    HWND hItem = GetDlgItem(m_hWnd, nId);
    const int n = GetWindowTextLengthA(hItem);
    std::string text(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
    const int got = GetWindowTextA(hItem, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<size_t>(got > 0 ? got : 0));
    return text;
}

void CLoaderDlg::SetDlgItemText(int nId, const char* text) {
    CallOnUiThread([this, nId, text] { SetDlgItemTextA(m_hWnd, nId, text); });
}

void CLoaderDlg::ApplyUpdates(const std::vector<OwnerUpdate>& updates) {
    // One trip to this thread for the whole step, however many controls it touches.
    CallOnUiThread([this, &updates] {
        for (const OwnerUpdate& update : updates) {
            if (update.kind == OwnerUpdate::ProgressPos)
                SendDlgItemMessageA(m_hWnd, IDC_PROGRESS, PBM_SETPOS,
                                    static_cast<WPARAM>(update.nValue), 0);
            else
                SetDlgItemTextA(m_hWnd, update.nId, update.text.c_str());
        }
    });
}

std::string CLoaderDlg::GetFilePath() {
    std::string path;
    CallOnUiThread([this, &path] { path = ItemText(IDC_FILE_PATH); });
    return path;
}

void CLoaderDlg::SetProgressRange(int nUpper) {
    // PBM_SETRANGE carries 16 bits: the 65,536 packets of the largest image give 0 .. 0.
    CallOnUiThread([this, nUpper] {
        SendDlgItemMessageA(m_hWnd, IDC_PROGRESS, PBM_SETRANGE, 0,
                            MAKELPARAM(0, static_cast<WORD>(nUpper)));
    });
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
        MessageBoxA(m_hWnd, message.c_str(), AppName().c_str(), MB_OK | MB_ICONEXCLAMATION);
    });
}

void CLoaderDlg::ServePendingCalls() {
    m_calls.ServeAll();
}

void CLoaderDlg::CallOnUiThread(const std::function<void()>& fn) {
    m_calls.Call(fn);
}
