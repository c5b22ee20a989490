// The Win32 window itself, driven as the dialog manager and a user drive it: Win32 messages to
// the real dialog, its controls read back. Under Wine the native wine tests run each case with
// its own prefix and receiver simulator and check the receiver's side:
//   QUORVEL_WINDOW_PORT   the COM name (COM10 and above) whose line the simulator answers on
//   QUORVEL_WINDOW_IMAGE  an image file (a Windows path) of WINDOW_IMAGE_SIZE data bytes
//   QUORVEL_WINDOW_OTHER  a second image file, for Open during a transfer
// COM1, which the window opens at start, is a pty the native test holds and that never answers.
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: these need its types.
#include <commctrl.h>
#include <commdlg.h>
#include <oleacc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/about_dlg_win32.h"
#include "app/loader_app_win32.h"
#include "res/product_info.h"
#include "serial/port_map.h"
#include "serial_guard.h"
#include "transfer/control_ids.h"
#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"
#include "ui/dialog_builder_win32.h"
#include "ui/dialog_template.h"
#include "ui/loader_dlg_win32.h"
#include "ui/resource.h"

using namespace std::chrono_literals;

namespace {

// What the native side writes: 30 packets, about 2.7 s at 115200 baud, so that the clock ticks
// and a command can come in the middle of the data phase.
constexpr std::uint32_t WINDOW_IMAGE_SIZE = 30000;
constexpr int WINDOW_PACKETS = 30;  // 30000 / 1021 + 1
// Wine and a loaded machine: generous, never a figure the test asserts.
constexpr auto WAIT = 60s;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = WAIT) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string ClassOf(HWND hWnd) {
    char name[128] = {};
    GetClassNameA(hWnd, name, sizeof name);
    return name;
}

std::string TextOf(HWND hWnd) {
    char text[512] = {};
    GetWindowTextA(hWnd, text, sizeof text);
    return text;
}

std::string Utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

std::wstring Wide(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    out.resize(out.size() - 1);
    return out;
}

// A window's text as the W functions give it, in UTF-8.
std::string WideTextOf(HWND hWnd) {
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(hWnd)) + 1, L'\0');
    text.resize(
        static_cast<size_t>(GetWindowTextW(hWnd, text.data(), static_cast<int>(text.size()))));
    return Utf8(text);
}

// Every visible dialog-class window of a thread (the main window, boxes, the About box).
std::vector<HWND> ThreadDialogs(DWORD threadId) {
    std::vector<HWND> found;
    EnumThreadWindows(
        threadId,
        [](HWND hWnd, LPARAM param) -> BOOL {
            if (IsWindowVisible(hWnd) && ClassOf(hWnd) == "#32770")
                reinterpret_cast<std::vector<HWND>*>(param)->push_back(hWnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// The texts of a box's static controls, joined: a message box's message.
std::string BoxText(HWND hBox) {
    std::string text;
    for (HWND child = GetWindow(hBox, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        if (_stricmp(ClassOf(child).c_str(), "Static") != 0) continue;
        const std::string part = TextOf(child);
        if (part.empty()) continue;
        if (!text.empty()) text += "\n";
        text += part;
    }
    return text;
}

// What the chooser seam was given, and what it answers.
struct ChooserCall {
    std::string strFilter;  // the filter record, '\0' shown as '|'
    DWORD nFilterIndex = 0;
    std::string strDefExt;
    std::string strInitialFile;
    DWORD nFlags = 0;
    DWORD nMaxFile = 0;
    std::string strCurrentDir;
    HWND hOwner = nullptr;
};

class CChooserSeam {
public:
    // The next answers: a path chooses it, an empty one cancels.
    void Answer(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.push_back(path);
    }
    std::vector<ChooserCall> Calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    BOOL Run(OPENFILENAMEW& ofn) {
        ChooserCall call;
        for (const wchar_t* p = ofn.lpstrFilter; p != nullptr && *p != L'\0'; p += wcslen(p) + 1)
            call.strFilter += Utf8(p) + "|";
        call.nFilterIndex = ofn.nFilterIndex;
        call.strDefExt = ofn.lpstrDefExt != nullptr ? Utf8(ofn.lpstrDefExt) : "";
        call.strInitialFile = ofn.lpstrFile != nullptr ? Utf8(ofn.lpstrFile) : "";
        call.nFlags = ofn.Flags;
        call.nMaxFile = ofn.nMaxFile;
        wchar_t dir[MAX_PATH] = {};
        GetCurrentDirectoryW(MAX_PATH, dir);
        call.strCurrentDir = Utf8(dir);
        call.hOwner = ofn.hwndOwner;
        std::string answer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(call);
            if (!m_answers.empty()) {
                answer = m_answers.front();
                m_answers.pop_front();
            }
        }
        if (answer.empty()) return FALSE;
        lstrcpynW(ofn.lpstrFile, Wide(answer).c_str(), static_cast<int>(ofn.nMaxFile));
        return TRUE;
    }

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_answers;
    std::vector<ChooserCall> m_calls;
};

// The window on a user-interface thread of its own, as the program runs it, with the test
// driving it from this thread through messages.
class Window : public ::testing::Test {
protected:
    void SetUp() override {
        if (Env("QUORVEL_WINDOW_PORT").empty()) GTEST_SKIP() << "run by the wine tests";
        // The wine tests' prefix has COM1 on a pty of theirs that never answers: the window
        // opens the name itself then, as it does at start, instead of the guard's device.
        if (Env("QUORVEL_WINDOW_COM1") == "silent-pty") CPortMap::Redirect(1, "");
        INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
        InitCommonControlsEx(&controls);
        char dir[MAX_PATH] = {};
        GetCurrentDirectoryA(sizeof dir, dir);
        startDir = dir;
    }

    void TearDown() override {
        Close();
        RestoreComGuard();
    }

    void Close() {
        if (!ui.joinable()) return;
        // Whatever the case left open goes: boxes first, then the window.
        for (int i = 0; i < 100 && !ended; ++i) {
            for (HWND box : ThreadDialogs(uiThreadId))
                if (box != hDlg) PostMessageA(box, WM_COMMAND, IDOK, 0);
            PostMessageA(hDlg, WM_COMMAND, IDCANCEL, 0);
            std::this_thread::sleep_for(100ms);
        }
        ui.join();
    }

    // Starts the window; returns once it is up and shown.
    void Start() {
        ui = std::thread([this] {
            uiThreadId = GetCurrentThreadId();
            {
                CLoaderDlg dlg;
                dlg.SetStartDir(startDir.c_str());
                dlg.SetChooser([this](OPENFILENAMEW& ofn) {
                    if (uiTask) {
                        // A task for the window's own thread, brought there by Open.
                        uiTask();
                        uiTask = nullptr;
                        uiTaskDone = true;
                        return FALSE;
                    }
                    return chooser.Run(ofn);
                });
                dlg.SetDiscovery([this] { return discovered; });
                dlg.SetAboutBox(
                    [](HWND hOwner) { CLoaderApp::OnSysCommand(hOwner, IDM_ABOUTBOX); });
                pDlg = &dlg;
                result = dlg.DoModal();
                pDlg = nullptr;
                portAfter = dlg.PortValue();
                // The destructor (the engine's worker stopped for good) is part of closing.
            }
            ended = true;
        });
        ASSERT_TRUE(WaitUntil([this] { return uiThreadId.load() != 0; }));
        ASSERT_TRUE(WaitUntil([this] { return MainWindow() != nullptr; }));
        hDlg = MainWindow();
    }

    HWND MainWindow() {
        for (HWND hWnd : ThreadDialogs(uiThreadId))
            if (TextOf(hWnd) == LoaderDialogTemplate().szCaption) return hWnd;
        return nullptr;
    }

    // The box over the window that shows text; null (and the boxes there are, in the failure)
    // when none came.
    HWND WaitBoxSaying(const std::string& text) {
        HWND found = nullptr;
        WaitUntil([&] {
            for (HWND hWnd : ThreadDialogs(uiThreadId))
                if (hWnd != hDlg && BoxText(hWnd) == text) found = hWnd;
            return found != nullptr;
        });
        if (found == nullptr) {
            std::string seen;
            for (HWND hWnd : ThreadDialogs(uiThreadId))
                if (hWnd != hDlg) seen += "[" + BoxText(hWnd) + "] ";
            ADD_FAILURE() << "no box saying \"" << text << "\"; boxes: " << seen;
        }
        return found;
    }
    bool NoBox() {
        for (HWND hWnd : ThreadDialogs(uiThreadId))
            if (hWnd != hDlg) return false;
        return true;
    }
    // Closes a box with OK and waits until it is gone.
    void CloseBox(HWND hBox) {
        PostMessageA(hBox, WM_COMMAND, IDOK, 0);
        EXPECT_TRUE(WaitUntil([&] { return !IsWindow(hBox) || !IsWindowVisible(hBox); }));
    }

    HWND Item(int nId) const { return GetDlgItem(hDlg, nId); }
    std::string Text(int nId) const {
        char text[512] = {};
        GetDlgItemTextA(hDlg, nId, text, sizeof text);
        return text;
    }
    // A click as the button itself takes it; posted, since a click may open a modal box.
    void Click(int nId) { PostMessageA(Item(nId), BM_CLICK, 0, 0); }
    LRESULT Progress(UINT message, WPARAM w = 0, LPARAM l = 0) {
        return SendMessageA(Item(IDC_PROGRESS), message, w, l);
    }
    CLoaderDlg* Dlg() { return pDlg.load(); }
    bool Idle() {
        CLoaderDlg* dlg = pDlg;
        return dlg != nullptr && dlg->Downloader().IsIdle();
    }
    bool WaitEnded() {
        return WaitUntil([this] { return ended.load(); });
    }

    // Types the transfer's port into the field and picks the image through Open.
    void ChoosePortAndImage() {
        const std::string port = Env("QUORVEL_WINDOW_PORT");
        SendMessageA(Item(IDC_PORT), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(port.c_str()));
        ASSERT_EQ(Text(IDC_PORT), port);
        chooser.Answer(Image());
        Click(IDC_OPEN);
        ASSERT_TRUE(WaitUntil([&] { return Text(IDC_FILE_PATH) == Image(); }))
            << Text(IDC_FILE_PATH);
    }
    static std::string Image() {
        const std::string path = Env("QUORVEL_WINDOW_IMAGE");
        EXPECT_FALSE(path.empty()) << "QUORVEL_WINDOW_IMAGE names no image";
        return path;
    }
    // Waits for the data phase: a few packets counted in the window.
    bool WaitPackets(int nAtLeast) {
        return WaitUntil([&] { return std::atoi(Text(IDC_PACKETS).c_str()) >= nAtLeast; });
    }

    // The image under name, chosen through Open, shown as it is, and sent whole.
    void SendsImageNamed(const wchar_t* name) {
        Start();
        const std::wstring source = Wide(Image());
        const std::wstring target = source.substr(0, source.find_last_of(L'\\') + 1) + name;
        ASSERT_TRUE(CopyFileW(source.c_str(), target.c_str(), FALSE)) << GetLastError();
        const std::string port = Env("QUORVEL_WINDOW_PORT");
        SendMessageA(Item(IDC_PORT), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(port.c_str()));
        chooser.Answer(Utf8(target));
        Click(IDC_OPEN);
        EXPECT_TRUE(WaitUntil([&] { return WideTextOf(Item(IDC_FILE_PATH)) == Utf8(target); }))
            << WideTextOf(Item(IDC_FILE_PATH));
        EXPECT_EQ(Dlg()->FilePath(), Utf8(target));
        Click(IDC_SEND);
        HWND box = WaitBoxSaying("Download end successfully.");
        ASSERT_NE(box, nullptr);
        CloseBox(box);
        EXPECT_EQ(Text(IDC_TOTAL_BYTES), std::to_string(WINDOW_IMAGE_SIZE));
        DeleteFileW(target.c_str());
    }

    // Runs task on the window's thread (through Open and the chooser seam) and returns when it
    // is done.
    bool OnUiThread(std::function<void()> task) {
        uiTaskDone = false;
        uiTask = std::move(task);
        Click(IDC_OPEN);
        return WaitUntil([this] { return uiTaskDone.load(); });
    }

    std::function<void()> uiTask;
    std::atomic<bool> uiTaskDone{false};
    std::string startDir;
    CChooserSeam chooser;
    std::vector<SerialPortInfo> discovered;  // what the port list finds besides COM1..COM4
    std::thread ui;
    std::atomic<DWORD> uiThreadId{0};
    HWND hDlg = nullptr;
    std::atomic<CLoaderDlg*> pDlg{nullptr};
    std::atomic<INT_PTR> result{0};
    std::atomic<bool> ended{false};
    std::string portAfter;  // the window's port value once its modal run returned
};

// --- the template -----------------------------------------------------------------------------

// Dialog base units as the dialog manager takes them from the template's font: the average width
// of the 52 letters, rounded, and the character height.
SIZE BaseUnits(const DialogTemplate& dlg) {
    HDC hdc = GetDC(nullptr);
    HFONT font =
        CreateFontA(-MulDiv(dlg.nPointSize, GetDeviceCaps(hdc, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL,
                    FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, dlg.szFontName);
    HGDIOBJ old = SelectObject(hdc, font);
    SIZE letters = {};
    GetTextExtentPoint32A(hdc, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52,
                          &letters);
    TEXTMETRICA tm = {};
    GetTextMetricsA(hdc, &tm);
    SelectObject(hdc, old);
    DeleteObject(font);
    ReleaseDC(nullptr, hdc);
    return {(letters.cx / 26 + 1) / 2, tm.tmHeight};
}

RECT ClientRectOf(HWND hCtrl, HWND hParent) {
    RECT rect = {};
    GetWindowRect(hCtrl, &rect);
    MapWindowPoints(nullptr, hParent, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

struct ExpectedItem {
    int nId;
    const char* szClass;
    const char* szText;
    int x, y, cx, cy;
    DWORD nStyle;  // beyond WS_CHILD | WS_VISIBLE
    DWORD nExStyle;
};

constexpr DWORD LABEL = SS_LEFT | WS_GROUP;
constexpr DWORD SUNKEN_CENTRED = SS_CENTER | WS_GROUP;

// The window's controls as the product's own description gives them, written out here in Win32
// terms rather than taken from the table the window is built from.
const ExpectedItem MAIN_ITEMS[] = {
    {IDOK, "Button", "OK", 7, 132, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
    {1007, "Static", "0", 39, 112, 28, 14, SUNKEN_CENTRED, WS_EX_CLIENTEDGE},
    {1000, "ComboBox", "COM1", 54, 28, 50, 72, CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP,
     0},
    {1001, "Button", "Receive program from IRD", 227, 28, 113, 14,
     BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0},
    {1002, "Button", "Send program to IRD", 109, 28, 113, 14, BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
    {1004, "Static", "File to send", 7, 10, 39, 8, LABEL, 0},
    {1003, "Button", "Open", 290, 7, 50, 14, BS_PUSHBUTTON | WS_TABSTOP, 0},
    {65535, "Static", "Port", 7, 31, 14, 8, LABEL, 0},
    {1008, "Static", "00:00", 54, 47, 23, 14, SUNKEN_CENTRED, WS_EX_CLIENTEDGE},
    {1005, "msctls_progress32", "Progress1", 7, 91, 333, 14, WS_BORDER, 0},
    {1010, "Static", "", 54, 68, 286, 14, LABEL, WS_EX_CLIENTEDGE},
    {1011, "Static", "0", 309, 112, 28, 14, SUNKEN_CENTRED, WS_EX_CLIENTEDGE},
    {1012, "Static", "0", 270, 47, 23, 14, SUNKEN_CENTRED, WS_EX_CLIENTEDGE},
    {1013, "Static", "", 317, 47, 23, 14, SUNKEN_CENTRED, WS_EX_CLIENTEDGE},
    {1014, "Static", "0", 164, 112, 28, 14, SUNKEN_CENTRED, WS_EX_CLIENTEDGE},
    {65535, "Static", "Elapsed time", 7, 50, 42, 8, LABEL, 0},
    {65535, "Static", "Total", 142, 115, 17, 8, LABEL, 0},
    {1017, "Static", "Expected time", 93, 50, 50, 8, LABEL, 0},
    {1016, "Static", "00:00", 147, 47, 23, 14, SUNKEN_CENTRED, WS_EX_CLIENTEDGE},
    {1006, "Static", "", 55, 7, 229, 14, LABEL, WS_EX_CLIENTEDGE},
    {65535, "Static", "Last status", 7, 71, 38, 8, LABEL, 0},
    {65535, "Static", "Retry", 247, 50, 18, 8, LABEL, 0},
    {65535, "Static", "Packets", 279, 115, 27, 8, LABEL, 0},
    {65535, "Static", "Sending", 7, 115, 27, 8, LABEL, 0},
    {65535, "Static", "Byte", 70, 115, 15, 8, LABEL, 0},
    {65535, "Static", "Byte", 195, 115, 15, 8, LABEL, 0},
    {65535, "Static", "Ack", 300, 50, 13, 8, LABEL, 0},
    {1018, "Button", "Cancel", 290, 132, 50, 14, BS_PUSHBUTTON | WS_TABSTOP, 0},
};

const ExpectedItem ABOUT_ITEMS[] = {
    {65535, "Static", "", 11, 13, 21, 20, SS_ICON, 0},
    {65535, "Static", "Quorvel Version 0.25", 40, 10, 119, 8, SS_LEFT | SS_NOPREFIX | WS_GROUP, 0},
    {65535, "Static", "Ostrevan", 40, 25, 119, 8, SS_LEFT | WS_GROUP, 0},
    {IDOK, "Button", "OK", 151, 20, 59, 14, BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 0},
};

// The template as the dialog manager is given it: every item's styles, exactly.
struct TemplateItem {
    DWORD nStyle, nExStyle;
    int x, y, cx, cy, nId;
    std::string strClass, strText;
};

std::string ReadText(const WORD*& at) {
    std::string text;
    for (; *at != 0; ++at) text += static_cast<char>(*at);
    ++at;
    return text;
}

std::vector<TemplateItem> ParseTemplate(const std::vector<WORD>& words, DWORD& frameStyle,
                                        DWORD& frameExStyle) {
    const WORD* at = words.data();
    auto dword = [&] {
        const DWORD value = at[0] | (static_cast<DWORD>(at[1]) << 16);
        at += 2;
        return value;
    };
    at += 2;  // version, signature
    dword();  // help id
    frameExStyle = dword();
    frameStyle = dword();
    const WORD count = *at++;
    at += 4;       // x, y, cx, cy
    at += 2;       // menu, class
    ReadText(at);  // caption
    at += 3;       // points, weight, italic and charset
    ReadText(at);  // face
    std::vector<TemplateItem> items;
    for (WORD i = 0; i < count; ++i) {
        if ((at - words.data()) % 2 != 0) ++at;
        TemplateItem item;
        dword();  // help id
        item.nExStyle = dword();
        item.nStyle = dword();
        item.x = static_cast<short>(*at++);
        item.y = static_cast<short>(*at++);
        item.cx = static_cast<short>(*at++);
        item.cy = static_cast<short>(*at++);
        item.nId = static_cast<int>(dword());
        item.strClass = ReadText(at);
        if (*at == 0xFFFF) {
            // Formatted, not "#" + std::to_string: GCC 12 sees a false overlap there
            // (-Wrestrict).
            char ordinal[16] = {};
            std::snprintf(ordinal, sizeof ordinal, "#%u", static_cast<unsigned>(at[1]));
            item.strText = ordinal;
            at += 2;
        } else {
            item.strText = ReadText(at);
        }
        ++at;  // creation data
        items.push_back(item);
    }
    return items;
}

void ExpectTemplate(const DialogTemplate& dlg, const ExpectedItem* items, size_t count) {
    DWORD frameStyle = 0;
    DWORD frameExStyle = 0;
    const std::vector<TemplateItem> parsed =
        ParseTemplate(CDialogBuilder::Build(dlg), frameStyle, frameExStyle);
    ASSERT_EQ(parsed.size(), count);
    for (size_t i = 0; i < count; ++i) {
        const ExpectedItem& e = items[i];
        const TemplateItem& t = parsed[i];
        SCOPED_TRACE(std::string("template item ") + std::to_string(i + 1) + " " + e.szText);
        EXPECT_EQ(t.nStyle, e.nStyle | WS_CHILD | WS_VISIBLE) << std::hex << t.nStyle;
        EXPECT_EQ(t.nExStyle, e.nExStyle);
        EXPECT_EQ(t.nId, e.nId);
        EXPECT_EQ(_stricmp(t.strClass.c_str(), e.szClass), 0) << t.strClass;
        EXPECT_EQ(t.x, e.x);
        EXPECT_EQ(t.y, e.y);
        EXPECT_EQ(t.cx, e.cx);
        EXPECT_EQ(t.cy, e.cy);
        if (std::string(e.szClass) == "Static" && (e.nStyle & SS_TYPEMASK) == SS_ICON) {
            // Formatted: GCC 12 sees a false overlap in "#" + std::to_string (-Wrestrict).
            char icon[16] = {};
            std::snprintf(icon, sizeof icon, "#%d", IDR_MAINFRAME);
            EXPECT_EQ(t.strText, icon);
        } else if (std::string(e.szClass) != "ComboBox") {
            EXPECT_EQ(t.strText, e.szText);
        }
    }
}

// The style bits every control keeps as created. Some controls rework theirs (the combo box
// hands WS_VSCROLL to its list, Wine's progress bar drops WS_BORDER and draws its own frame, the
// dialog manager keeps BS_DEFPUSHBUTTON on one button only): the template check covers those.
constexpr DWORD KEPT_BITS = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | WS_DISABLED;

DWORD OwnBits(const std::string& cls, DWORD style) {
    if (cls == "Static") return style & (SS_TYPEMASK | SS_NOPREFIX);
    if (cls == "ComboBox") return style & (CBS_DROPDOWNLIST | CBS_SORT);
    return 0;
}

void ExpectControls(HWND hDlg, const DialogTemplate& dlg, const ExpectedItem* items, size_t count) {
    const SIZE base = BaseUnits(dlg);
    ASSERT_GT(base.cx, 0);
    ASSERT_GT(base.cy, 0);
    RECT client = {};
    GetClientRect(hDlg, &client);
    EXPECT_EQ(client.right, MulDiv(dlg.cx, base.cx, 4));
    EXPECT_EQ(client.bottom, MulDiv(dlg.cy, base.cy, 8));

    HWND child = GetWindow(hDlg, GW_CHILD);
    for (size_t i = 0; i < count; ++i, child = GetWindow(child, GW_HWNDNEXT)) {
        const ExpectedItem& e = items[i];
        SCOPED_TRACE(std::string("control ") + std::to_string(i + 1) + " " + e.szText);
        ASSERT_NE(child, nullptr);
        // Template order is the order of the child windows, and with it the tab order.
        EXPECT_EQ(GetDlgCtrlID(child), e.nId);
        EXPECT_EQ(_stricmp(ClassOf(child).c_str(), e.szClass), 0) << ClassOf(child);
        // An icon static takes the icon's size, and its text is the icon's resource id.
        const bool bIcon =
            std::string(e.szClass) == "Static" && (e.nStyle & SS_TYPEMASK) == SS_ICON;
        if (std::string(e.szClass) != "msctls_progress32" && !bIcon) {
            EXPECT_EQ(TextOf(child), e.szText);
        }
        const RECT r = ClientRectOf(child, hDlg);
        EXPECT_EQ(r.left, MulDiv(e.x, base.cx, 4));
        EXPECT_EQ(r.top, MulDiv(e.y, base.cy, 8));
        if (!bIcon) {
            EXPECT_EQ(r.right - r.left, MulDiv(e.cx, base.cx, 4));
        }
        const DWORD style = static_cast<DWORD>(GetWindowLongA(child, GWL_STYLE));
        const DWORD exStyle = static_cast<DWORD>(GetWindowLongA(child, GWL_EXSTYLE));
        if (std::string(e.szClass) == "ComboBox") {
            // The template's height is the field's and the open list's together; the list
            // shows whole items only, so it ends up to an item or two short of it.
            RECT dropped = {};
            SendMessageA(child, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
            RECT screen = {};
            GetWindowRect(child, &screen);
            const int open = dropped.bottom - screen.top;
            const int whole = MulDiv(e.cy, base.cy, 8);
            const int item = static_cast<int>(SendMessageA(child, CB_GETITEMHEIGHT, 0, 0));
            EXPECT_LE(open, whole);
            EXPECT_GT(open, whole - 2 * item) << "item height " << item;
        } else if (!bIcon) {
            EXPECT_EQ(r.bottom - r.top, MulDiv(e.cy, base.cy, 8));
        }
        EXPECT_EQ(style & KEPT_BITS, (e.nStyle & KEPT_BITS) | WS_CHILD | WS_VISIBLE)
            << std::hex << style;
        EXPECT_EQ(OwnBits(e.szClass, style), OwnBits(e.szClass, e.nStyle)) << std::hex << style;
        if (std::string(e.szClass) != "msctls_progress32") {
            EXPECT_EQ(exStyle & WS_EX_CLIENTEDGE, e.nExStyle) << std::hex << exStyle;
        }
    }
    EXPECT_EQ(child, nullptr) << "more controls than the template has";
}

TEST_F(Window, TemplateControlsFrameAndTabOrder) {
    Start();
    const DialogTemplate& dlg = LoaderDialogTemplate();
    EXPECT_EQ(TextOf(hDlg), "Quorvel 0.25 :: " QUORVEL_URL);
    const DWORD style = static_cast<DWORD>(GetWindowLongA(hDlg, GWL_STYLE));
    const DWORD frame = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    EXPECT_EQ(style & (frame | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME), frame)
        << std::hex << style;
    EXPECT_TRUE(GetWindowLongA(hDlg, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    ExpectTemplate(dlg, MAIN_ITEMS, std::size(MAIN_ITEMS));
    ExpectControls(hDlg, dlg, MAIN_ITEMS, std::size(MAIN_ITEMS));
    DWORD frameStyle = 0;
    DWORD frameExStyle = 0;
    ParseTemplate(CDialogBuilder::Build(dlg), frameStyle, frameExStyle);
    EXPECT_EQ(frameStyle, frame | DS_SETFONT);
    EXPECT_EQ(frameExStyle, static_cast<DWORD>(WS_EX_APPWINDOW));
    // Two default push buttons in the template: the dialog manager keeps the later one, Send,
    // as the dialog's default.
    EXPECT_EQ(SendMessageA(hDlg, DM_GETDEFID, 0, 0), MAKELRESULT(IDC_SEND, DC_HASDEFID));

    // Centred on the screen's work area.
    RECT window = {};
    RECT work = {};
    GetWindowRect(hDlg, &window);
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    EXPECT_LE(std::abs((window.left + window.right) - (work.left + work.right)), 1);
    EXPECT_LE(std::abs((window.top + window.bottom) - (work.top + work.bottom)), 1);

    // The tab stops from OK round: the port field, Send, Open, Cancel (Receive is disabled).
    std::vector<int> order;
    HWND at = Item(IDOK);
    for (int i = 0; i < 6; ++i) {
        order.push_back(GetDlgCtrlID(at));
        at = GetNextDlgTabItem(hDlg, at, FALSE);
    }
    EXPECT_EQ(order, (std::vector<int>{IDOK, 1000, 1002, 1003, 1018, IDOK}));
}

TEST_F(Window, InitialisationFillsThePortListSetsIconsAndMenuAndFocusesOk) {
    Start();
    HWND combo = Item(IDC_PORT);
    ASSERT_EQ(SendMessageA(combo, CB_GETCOUNT, 0, 0), 4);
    for (int i = 0; i < 4; ++i) {
        char text[32] = {};
        SendMessageA(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
        EXPECT_EQ(std::string(text), "COM" + std::to_string(i + 1));
    }
    EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(Text(IDC_PORT), "COM1");
    EXPECT_EQ(Dlg()->PortValue(), "COM1");
    EXPECT_FALSE(IsWindowEnabled(Item(IDC_RECEIVE)));
    EXPECT_TRUE(Idle());

    // The focus went to the first control in tab order.
    GUITHREADINFO gui = {};
    gui.cbSize = sizeof gui;
    ASSERT_TRUE(GetGUIThreadInfo(uiThreadId, &gui));
    EXPECT_EQ(gui.hwndFocus, Item(IDOK));

    // Both icons are the application's icon IDR_MAINFRAME; a drag of the minimised window gets
    // it too.
    ASSERT_NE(Dlg()->Icon(), nullptr);
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(hDlg, WM_GETICON, ICON_BIG, 0)), Dlg()->Icon());
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(hDlg, WM_GETICON, ICON_SMALL, 0)),
              Dlg()->Icon());
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(hDlg, WM_QUERYDRAGICON, 0, 0)), Dlg()->Icon());

    // The system menu ends with a separator and the About item.
    HMENU menu = GetSystemMenu(hDlg, FALSE);
    ASSERT_NE(menu, nullptr);
    const int n = GetMenuItemCount(menu);
    ASSERT_GE(n, 2);
    MENUITEMINFOA separator = {};
    separator.cbSize = sizeof separator;
    separator.fMask = MIIM_FTYPE;
    ASSERT_TRUE(GetMenuItemInfoA(menu, n - 2, TRUE, &separator));
    EXPECT_TRUE(separator.fType & MFT_SEPARATOR);
    char about[64] = {};
    GetMenuStringA(menu, n - 1, about, sizeof about, MF_BYPOSITION);
    EXPECT_EQ(std::string(about), "&About Quorvel...");
    EXPECT_EQ(GetMenuItemID(menu, n - 1), static_cast<UINT>(IDM_ABOUTBOX));
    EXPECT_TRUE(NoBox());
}

TEST_F(Window, PortListKeepsComOneToFourFirstAndFoundPortsInTheirOrder) {
    SerialPortInfo com9;
    com9.strDevice = "COM9";
    com9.strDescription = "USB Serial Port";
    SerialPortInfo com14;
    com14.strDevice = "COM14";
    discovered = {com9, com14};
    Start();
    HWND combo = Item(IDC_PORT);
    // The list sorts what it is given to sort, COM1..COM4; the found ports keep their order, so
    // that COM14 does not come before COM2 or COM9.
    const std::vector<std::string> expected = {
        "COM1", "COM2", "COM3", "COM4", "COM9 - USB Serial Port", "COM14"};
    ASSERT_EQ(SendMessageA(combo, CB_GETCOUNT, 0, 0), static_cast<LRESULT>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        char text[64] = {};
        SendMessageA(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
        EXPECT_EQ(std::string(text), expected[i]);
    }
    EXPECT_EQ(Text(IDC_PORT), "COM1");

    // The port a transfer opens, as the engine asks for it from its thread.
    struct Choice {
        int nSelect;          // CB_SETCURSEL, -1 for none
        const char* szField;  // then typed into the field, or null
        const char* szPort;
    };
    const Choice choices[] = {
        {2, nullptr, "COM3"},
        {4, nullptr, "COM9"},
        {5, nullptr, "COM14"},
        {0, "COM12", "COM12"},
        {-1, " COM7 ", "COM7"},
        {3, "COM2", "COM2"},
        {5, "", "COM14"},
        // The system's names know no case.
        {-1, "com2", "COM2"},
        {1, "Com3", "COM3"},
        {-1, "com12", "COM12"},
        {-1, "comx", "comx"},
    };
    for (const Choice& choice : choices) {
        SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(choice.nSelect), 0);
        if (choice.szField != nullptr)
            SendMessageA(combo, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(choice.szField));
        EXPECT_EQ(Dlg()->GetSelectedPort(), choice.szPort)
            << choice.nSelect << " " << (choice.szField ? choice.szField : "(list)");
    }
}

TEST_F(Window, ClockTicksAsTheTimerComesAndOtherTimersChangeNothing) {
    Start();
    struct Tick {
        int nTicks;  // ticks so far
        const char* szShown;
    };
    const Tick ticks[] = {
        {1, "00:01"}, {59, "00:59"}, {60, "01:00"}, {3600, "60:00"}, {6000, "100:00"}};
    int sent = 0;
    for (const Tick& tick : ticks) {
        for (; sent < tick.nTicks; ++sent) SendMessageA(hDlg, WM_TIMER, IDT_ELAPSED, 0);
        EXPECT_EQ(Text(IDC_ELAPSED), tick.szShown) << tick.nTicks;
    }
    EXPECT_EQ(Dlg()->Clock().Hour(), 0);
    SendMessageA(hDlg, WM_TIMER, IDT_ELAPSED + 1, 0);
    EXPECT_EQ(Text(IDC_ELAPSED), "100:00");
    EXPECT_EQ(Dlg()->Clock().Sec(), 0);
    EXPECT_EQ(Dlg()->Clock().Min(), 100);

    // Receive's command (its button stays disabled) zeroes the clock and starts it: the first
    // tick of the real timer shows 00:01.
    PostMessageA(hDlg, WM_COMMAND, MAKEWPARAM(IDC_RECEIVE, BN_CLICKED),
                 reinterpret_cast<LPARAM>(Item(IDC_RECEIVE)));
    EXPECT_TRUE(WaitUntil([&] { return Text(IDC_ELAPSED) == "00:01"; })) << Text(IDC_ELAPSED);
    EXPECT_FALSE(IsWindowEnabled(Item(IDC_RECEIVE)));
}

// --- a whole transfer -------------------------------------------------------------------------

TEST_F(Window, WholeTransferShowsCountersBarClockAndTheOutcome) {
    Start();
    ChoosePortAndImage();
    EXPECT_EQ(Dlg()->FilePath(), Image());
    Click(IDC_SEND);

    // The totals and the estimate come first; the clock runs from the connect
    // re-acknowledgement on.
    ASSERT_TRUE(WaitUntil([&] { return Text(IDC_TOTAL_BYTES) == "30000"; }));
    EXPECT_EQ(Text(IDC_EXPECTED), "00:04");
    EXPECT_EQ(Progress(PBM_GETRANGE, FALSE, 0), WINDOW_PACKETS);
    EXPECT_EQ(Progress(PBM_GETRANGE, TRUE, 0), 0);
    EXPECT_TRUE(WaitUntil([&] { return Text(IDC_ELAPSED) == "00:01"; })) << Text(IDC_ELAPSED);
    // In the data phase the counters agree with each other: each packet's updates come in one
    // batch. From the final packet's write on they stand at the totals (the engine's index has
    // wrapped to 0 behind it).
    // The line is clean and paced like a real one, so every step succeeds at its first try:
    // Retry, sampled all the while, never leaves 0.
    int highest = 0;
    bool bAgreed = false;
    int samples = 0;
    std::set<std::string> retries;
    HWND box = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        const int packets = std::atoi(Text(IDC_PACKETS).c_str());
        const int sent = std::atoi(Text(IDC_SENT_BYTES).c_str());
        const int pos = static_cast<int>(Progress(PBM_GETPOS));
        highest = std::max(highest, packets);
        bAgreed = bAgreed || (packets > 0 && sent == packets * 1021 && pos == packets);
        ++samples;
        const std::string retry = Text(IDC_RETRY);
        if (retry != "0") retries.insert(retry);
        for (HWND hWnd : ThreadDialogs(uiThreadId))
            if (hWnd != hDlg) box = hWnd;
        return box != nullptr;
    }));
    EXPECT_TRUE(bAgreed);
    EXPECT_GE(highest, 5);
    EXPECT_EQ(highest, WINDOW_PACKETS);
    EXPECT_TRUE(retries.empty()) << "Retry showed " << ::testing::PrintToString(retries) << " in "
                                 << samples << " samples";
    EXPECT_GT(samples, 50);
    EXPECT_EQ(BoxText(box), "Download end successfully.");
    EXPECT_EQ(Text(IDC_PACKETS), std::to_string(WINDOW_PACKETS));
    EXPECT_EQ(Text(IDC_SENT_BYTES), "30000");
    EXPECT_EQ(Progress(PBM_GETPOS), WINDOW_PACKETS);
    EXPECT_EQ(TextOf(box), "window_tests");
    EXPECT_EQ(Text(IDC_LAST_STATUS), "Download end successfully.");
    CloseBox(box);
    ASSERT_TRUE(WaitUntil([&] { return Idle(); }));

    // The success screen: a full bar and the totals, until the next Send.
    EXPECT_EQ(Text(IDC_PACKETS), std::to_string(WINDOW_PACKETS));
    EXPECT_EQ(Text(IDC_SENT_BYTES), "30000");
    EXPECT_EQ(Progress(PBM_GETPOS), WINDOW_PACKETS);
    EXPECT_EQ(Text(IDC_RETRY), "0");
    EXPECT_EQ(Text(IDC_ACK), "0xeb");  // the terminate request, the last byte read
    // The clock stopped with the end: the text stays as it was over the next timer periods.
    const std::string shown = Text(IDC_ELAPSED);
    EXPECT_NE(shown, "00:00");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(Text(IDC_ELAPSED), shown);
    // The transfer's values stay until the next one.
    EXPECT_EQ(Text(IDC_TOTAL_BYTES), "30000");
    EXPECT_TRUE(NoBox());
}

// "mm:ss" as seconds.
int ClockSeconds(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return -1;
    return std::atoi(text.substr(0, colon).c_str()) * 60 + std::atoi(text.c_str() + colon + 1);
}

// The receiver saves for 1.5 s before it asks to terminate. The line exchange over, the clock
// stops before the outcome box: the box, held over two periods of the timer, adds nothing, and
// the time shown is the transfer's.
TEST_F(Window, ClockStopsBeforeTheOutcomeBoxAndStaysWhileItWaits) {
    Start();
    ChoosePortAndImage();
    const auto sent = std::chrono::steady_clock::now();
    Click(IDC_SEND);
    HWND box = WaitBoxSaying("Download end successfully.");
    ASSERT_NE(box, nullptr);
    const std::string atBox = Text(IDC_ELAPSED);
    const auto boxSeen = std::chrono::steady_clock::now();
    std::set<std::string> whileUp;
    while (std::chrono::steady_clock::now() < boxSeen + 2200ms) {
        whileUp.insert(Text(IDC_ELAPSED));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(whileUp, std::set<std::string>{atBox});
    // The clock ran for the transfer, and counted no more seconds than had passed since Send.
    const int shown = ClockSeconds(atBox);
    EXPECT_GE(shown, 1) << atBox;
    const auto passed = std::chrono::ceil<std::chrono::seconds>(boxSeen - sent).count();
    EXPECT_LE(shown, passed) << atBox;
    CloseBox(box);
    ASSERT_TRUE(WaitUntil([&] { return Idle(); }));
    EXPECT_EQ(Text(IDC_ELAPSED), atBox);
    EXPECT_TRUE(NoBox());
}

// The box over the window whose message starts with text (a detail may follow it).
HWND BoxStartingWith(DWORD threadId, HWND hDlg, const std::string& text) {
    HWND found = nullptr;
    WaitUntil([&] {
        for (HWND hWnd : ThreadDialogs(threadId))
            if (hWnd != hDlg && BoxText(hWnd).rfind(text, 0) == 0) found = hWnd;
        return found != nullptr;
    });
    return found;
}

// A start refused after a transfer: an image of another product, then a port that does not
// open. Each time the status field gives the refusal's message, as the box did, not the last
// outcome beside the new choice.
TEST_F(Window, RefusedStartsLeaveTheirMessageInTheStatusField) {
    Start();
    ChoosePortAndImage();
    Click(IDC_SEND);
    HWND box = WaitBoxSaying("Download end successfully.");
    ASSERT_NE(box, nullptr);
    CloseBox(box);
    ASSERT_TRUE(WaitUntil([&] { return Idle(); }));
    ASSERT_EQ(Text(IDC_LAST_STATUS), "Download end successfully.");

    const std::string refused = Env("QUORVEL_WINDOW_REFUSED");
    ASSERT_FALSE(refused.empty());
    chooser.Answer(refused);
    Click(IDC_OPEN);
    ASSERT_TRUE(WaitUntil([&] { return Text(IDC_FILE_PATH) == refused; }));
    Click(IDC_SEND);
    const std::string invalid = "Invalid file: magic number miss match";
    box = BoxStartingWith(uiThreadId, hDlg, invalid);
    ASSERT_NE(box, nullptr) << "no box saying " << invalid;
    CloseBox(box);
    EXPECT_TRUE(WaitUntil([&] { return Text(IDC_LAST_STATUS) == invalid; }))
        << Text(IDC_LAST_STATUS);
    EXPECT_TRUE(Idle());

    // A good image again, on a port that is not there.
    chooser.Answer(Image());
    Click(IDC_OPEN);
    ASSERT_TRUE(WaitUntil([&] { return Text(IDC_FILE_PATH) == Image(); }));
    EXPECT_EQ(Text(IDC_LAST_STATUS), invalid);
    const std::string missing = "C:\\quorvel-no-such-folder\\port";
    SendMessageA(Item(IDC_PORT), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(missing.c_str()));
    Click(IDC_SEND);
    const std::string openError = missing + " Open Error!";
    box = BoxStartingWith(uiThreadId, hDlg, openError);
    ASSERT_NE(box, nullptr) << "no box saying " << openError;
    CloseBox(box);
    EXPECT_TRUE(WaitUntil([&] { return Text(IDC_LAST_STATUS) == openError; }))
        << Text(IDC_LAST_STATUS);
    EXPECT_TRUE(Idle());
    EXPECT_TRUE(NoBox());
}

// Every packet answered with noise until the retry limit: its message stands in the status
// field while its box is up and after it, not the step the transfer was in.
TEST_F(Window, RetryLimitLeavesItsMessageInTheStatusField) {
    Start();
    ChoosePortAndImage();
    Click(IDC_SEND);
    const std::string message = "IRD No response: Retry download.";
    HWND box = WaitBoxSaying(message);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(Text(IDC_LAST_STATUS), message);
    CloseBox(box);
    ASSERT_TRUE(WaitUntil([&] { return Idle(); }));
    EXPECT_EQ(Text(IDC_LAST_STATUS), message);
    EXPECT_EQ(Text(IDC_RETRY), "1501");
    EXPECT_TRUE(NoBox());
}

// --- Send --------------------------------------------------------------------------------------

TEST_F(Window, SendWithNoFileRunsTheChooserThenTheTransfer) {
    Start();
    const std::string port = Env("QUORVEL_WINDOW_PORT");
    SendMessageA(Item(IDC_PORT), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(port.c_str()));
    // From another directory: the chooser makes the start directory current again.
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\"));

    // First the chooser is cancelled: nothing starts and nothing is shown.
    chooser.Answer("");
    Click(IDC_SEND);
    ASSERT_TRUE(WaitUntil([&] { return chooser.Calls().size() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Idle());
    EXPECT_TRUE(NoBox());
    EXPECT_EQ(Text(IDC_FILE_PATH), "");
    EXPECT_EQ(Text(IDC_TOTAL_BYTES), "0");

    chooser.Answer(Image());
    Click(IDC_SEND);
    HWND box = WaitBoxSaying("Download end successfully.");
    ASSERT_NE(box, nullptr);
    CloseBox(box);
    EXPECT_EQ(Text(IDC_FILE_PATH), Image());
    EXPECT_EQ(Dlg()->FilePath(), Image());

    const std::vector<ChooserCall> calls = chooser.Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const ChooserCall& call : calls) {
        EXPECT_EQ(call.strFilter,
                  "IRD upgrade code file(*.auc)|*.auc|Boot upgrade code file(*.buc)|*.buc|"
                  "All files(*.*)|*.*|");
        EXPECT_EQ(call.nFilterIndex, 1u);
        EXPECT_EQ(call.strDefExt, "auc");
        EXPECT_EQ(call.strInitialFile, "norva18.auc");
        // Neither the current directory nor the recent documents keep a trace of the choice.
        EXPECT_EQ(call.nFlags,
                  static_cast<DWORD>(OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_DONTADDTORECENT));
        // Room for a path past MAX_PATH.
        EXPECT_GE(call.nMaxFile, 32768u);
        EXPECT_EQ(call.strCurrentDir, startDir);
        EXPECT_EQ(call.hOwner, hDlg);
    }
}

TEST_F(Window, SendWhileBusySaysNowTransferingAndChangesNothing) {
    Start();
    ChoosePortAndImage();
    Click(IDC_SEND);
    ASSERT_TRUE(WaitPackets(3));
    Click(IDC_SEND);
    HWND box = WaitBoxSaying("Now Transfering.");
    ASSERT_NE(box, nullptr);
    // The worker goes on while the box is up, and its updates are shown.
    const int packets = std::atoi(Text(IDC_PACKETS).c_str());
    EXPECT_TRUE(WaitUntil([&] {
        const int now = std::atoi(Text(IDC_PACKETS).c_str());
        return now >= packets + 3 || now == 0;
    }));
    CloseBox(box);
    EXPECT_EQ(Text(IDC_TOTAL_BYTES), "30000");
    // The running transfer was not touched: it ends as it would have.
    HWND end = WaitBoxSaying("Download end successfully.");
    ASSERT_NE(end, nullptr);
    CloseBox(end);
    EXPECT_EQ(chooser.Calls().size(), 1u);  // only Open's
}

// --- Open during a transfer --------------------------------------------------------------------

TEST_F(Window, OpenDuringATransferEndsItSilentlyAndShowsTheNewPath) {
    Start();
    ChoosePortAndImage();
    Click(IDC_SEND);
    ASSERT_TRUE(WaitPackets(3));

    // Cancelled: the transfer goes on.
    chooser.Answer("");
    Click(IDC_OPEN);
    ASSERT_TRUE(WaitUntil([&] { return chooser.Calls().size() == 2; }));
    EXPECT_FALSE(Idle());
    ASSERT_TRUE(WaitPackets(6));

    const std::string other = Env("QUORVEL_WINDOW_OTHER");
    ASSERT_FALSE(other.empty());
    chooser.Answer(other);
    Click(IDC_OPEN);
    ASSERT_TRUE(WaitUntil([&] { return Text(IDC_FILE_PATH) == other; }));
    ASSERT_TRUE(WaitUntil([&] { return Idle(); }));
    EXPECT_EQ(Text(IDC_LAST_STATUS), "");
    EXPECT_EQ(Dlg()->FilePath(), other);
    const std::string packets = Text(IDC_PACKETS);
    EXPECT_LT(std::atoi(packets.c_str()), WINDOW_PACKETS);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Text(IDC_PACKETS), packets);
    EXPECT_TRUE(NoBox());
}

// --- Cancel, OK and the close box --------------------------------------------------------------

TEST_F(Window, CancelDuringATransferSaysCancelledThenCloses) {
    Start();
    ChoosePortAndImage();
    Click(IDC_SEND);
    ASSERT_TRUE(WaitPackets(3));
    Click(IDC_CANCEL_TRANSFER);
    HWND box = WaitBoxSaying("Download cancelled.");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(Text(IDC_LAST_STATUS), "Download cancelled.");
    CloseBox(box);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(result.load(), IDCANCEL);
}

TEST_F(Window, OkWhileIdleClosesWithThePortFieldSaved) {
    Start();
    // A name typed into the field reaches the window's port value when OK ends the window.
    SendMessageA(Item(IDC_PORT), WM_SETTEXT, 0, reinterpret_cast<LPARAM>("COM3"));
    Click(IDOK);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(result.load(), IDOK);
    EXPECT_EQ(portAfter, "COM3");
}

TEST_F(Window, CancelWhileIdleClosesAtOnce) {
    Start();
    Click(IDC_CANCEL_TRANSFER);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(result.load(), IDCANCEL);
}

TEST_F(Window, CloseBoxDuringATransferStopsTheWorkerAndCloses) {
    Start();
    ChoosePortAndImage();
    Click(IDC_SEND);
    ASSERT_TRUE(WaitPackets(3));

    // The close box asks first; No keeps the window and the transfer.
    PostMessageA(hDlg, WM_SYSCOMMAND, SC_CLOSE, 0);
    HWND ask = WaitBoxSaying("A transfer is running. Stop it and close?");
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(TextOf(ask), "window_tests");
    PostMessageA(ask, WM_COMMAND, IDNO, 0);
    ASSERT_TRUE(WaitUntil([&] { return !IsWindow(ask); }));
    const int packets = std::atoi(Text(IDC_PACKETS).c_str());
    EXPECT_TRUE(WaitPackets(packets + 2));
    EXPECT_FALSE(ended.load());

    // OK asks too; Yes stops the transfer without a byte to the receiver and closes.
    Click(IDOK);
    ask = WaitBoxSaying("A transfer is running. Stop it and close?");
    ASSERT_NE(ask, nullptr);
    PostMessageA(ask, WM_COMMAND, IDYES, 0);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(result.load(), IDOK);
}

// --- the About box -----------------------------------------------------------------------------

TEST_F(Window, AboutBoxFromTheSystemMenuWhileATransferGoesOn) {
    Start();
    ChoosePortAndImage();
    Click(IDC_SEND);
    ASSERT_TRUE(WaitPackets(2));

    // Every command of 0x0010 to 0x001F is the About item; each way out closes the box alone.
    const struct {
        WPARAM nCommand;
        UINT nClose;  // how the box is closed
    } ways[] = {{IDM_ABOUTBOX, WM_COMMAND}, {IDM_ABOUTBOX | 0xF, WM_CLOSE}, {0x0013, WM_KEYDOWN}};
    bool bInspected = false;
    for (const auto& way : ways) {
        PostMessageA(hDlg, WM_SYSCOMMAND, way.nCommand, 0);
        HWND about = nullptr;
        ASSERT_TRUE(WaitUntil([&] {
            for (HWND hWnd : ThreadDialogs(uiThreadId))
                if (TextOf(hWnd) == AboutDialogTemplate().szCaption) about = hWnd;
            return about != nullptr;
        }));
        EXPECT_EQ(TextOf(about), "About Quorvel :: " QUORVEL_URL);
        EXPECT_EQ(GetWindow(about, GW_OWNER), hDlg);
        if (!bInspected) {
            bInspected = true;
            ExpectTemplate(AboutDialogTemplate(), ABOUT_ITEMS, std::size(ABOUT_ITEMS));
            ExpectControls(about, AboutDialogTemplate(), ABOUT_ITEMS, std::size(ABOUT_ITEMS));
            EXPECT_NE(SendMessageA(GetWindow(about, GW_CHILD), STM_GETICON, 0, 0), 0);
            // The main window's display carries on while the box is up.
            const std::string packets = Text(IDC_PACKETS);
            EXPECT_TRUE(WaitUntil([&] { return Text(IDC_PACKETS) != packets; }));
        }
        if (way.nClose == WM_COMMAND) {
            PostMessageA(about, WM_COMMAND, IDOK, 0);
        } else if (way.nClose == WM_CLOSE) {
            PostMessageA(about, WM_SYSCOMMAND, SC_CLOSE, 0);
        } else {
            // Esc, as the dialog manager takes it.
            PostMessageA(GetDlgItem(about, IDOK), WM_KEYDOWN, VK_ESCAPE, 0);
        }
        ASSERT_TRUE(WaitUntil([&] { return !IsWindow(about); }));
        EXPECT_TRUE(IsWindowVisible(hDlg));
    }
    HWND box = WaitBoxSaying("Download end successfully.");
    ASSERT_NE(box, nullptr);
    CloseBox(box);
}

TEST_F(Window, OtherSystemCommandsGetTheDefaultProcessing) {
    Start();
    // Outside 0x0010 to 0x001F: no About box. 0x0020 means nothing to the default processing;
    // SC_CLOSE there is the close box, which ends the window with IDCANCEL.
    SendMessageA(hDlg, WM_SYSCOMMAND, 0x0020, 0);
    SendMessageA(hDlg, WM_SYSCOMMAND, 0x000F, 0);
    EXPECT_TRUE(NoBox());
    EXPECT_TRUE(IsWindowVisible(hDlg));
    PostMessageA(hDlg, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(result.load(), IDCANCEL);
}

// --- start-up ----------------------------------------------------------------------------------

class CNoSocketsApp : public CLoaderApp {
protected:
    int StartSockets() override { return 0; }
};

TEST_F(Window, SocketsLayerFailureShowsItsMessageAndNoWindow) {
    std::atomic<bool> returned{false};
    std::atomic<bool> bResult{true};
    std::atomic<DWORD> threadId{0};
    std::thread app([&] {
        threadId = GetCurrentThreadId();
        CNoSocketsApp noSockets;
        bResult = noSockets.InitInstance();
        returned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return threadId.load() != 0; }));
    HWND box = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<HWND> dialogs = ThreadDialogs(threadId);
        box = dialogs.empty() ? nullptr : dialogs.front();
        return box != nullptr;
    }));
    EXPECT_EQ(ThreadDialogs(threadId).size(), 1u);
    EXPECT_EQ(BoxText(box), "Windows sockets initialization failed.");
    EXPECT_EQ(TextOf(box), "window_tests");
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    app.join();
    EXPECT_FALSE(bResult.load());
}

TEST_F(Window, StartUpRecordsTheStartDirectory) {
    CLoaderApp app;
    EXPECT_STREQ(app.StartDir(), "");
    // The rest of start-up is the modal run: the start directory is recorded before it.
    char dir[MAX_PATH] = {};
    GetCurrentDirectoryA(sizeof dir, dir);
    std::atomic<bool> returned{false};
    std::thread run([&] {
        app.InitInstance();
        returned = true;
    });
    HWND main = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        main = FindWindowA("#32770", LoaderDialogTemplate().szCaption);
        return main != nullptr;
    }));
    EXPECT_STREQ(app.StartDir(), dir);
    PostMessageA(main, WM_COMMAND, IDCANCEL, 0);
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    run.join();
}

// --- the program file ---------------------------------------------------------------------

std::string VersionValue(const std::vector<char>& info, const char* key) {
    char* value = nullptr;
    UINT size = 0;
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + key;
    if (!VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &size) ||
        value == nullptr)
        return "<none>";
    return std::string(value, size > 0 ? size - 1 : 0);
}

TEST_F(Window, ProgramFileCarriesTheVersionRecordAndStartsTheWindow) {
    const std::string program = Env("QUORVEL_WINDOW_PROGRAM");
    ASSERT_FALSE(program.empty()) << "QUORVEL_WINDOW_PROGRAM names no program";
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(program.c_str(), &handle);
    ASSERT_GT(size, 0u) << program;
    // The icon is the program file's own resource.
    HMODULE module = LoadLibraryExA(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    EXPECT_NE(FindResourceA(module, MAKEINTRESOURCEA(IDR_MAINFRAME), MAKEINTRESOURCEA(14)),
              nullptr);  // RT_GROUP_ICON
    char about[64] = {};
    EXPECT_GT(LoadStringA(module, IDS_ABOUTBOX, about, sizeof about), 0);
    EXPECT_STREQ(about, "&About Quorvel...");
    char sockets[64] = {};
    EXPECT_GT(LoadStringA(module, 103, sockets, sizeof sockets), 0);
    EXPECT_STREQ(sockets, "Windows sockets initialization failed.");
    FreeLibrary(module);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(program.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedSize));
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(1, 0));
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(1, 0));
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(VersionValue(info, "CompanyName"), "Ostrevan");
    EXPECT_EQ(VersionValue(info, "FileDescription"), QUORVEL_URL);
    EXPECT_EQ(VersionValue(info, "FileVersion"), "0.25");
    EXPECT_EQ(VersionValue(info, "ProductVersion"), "0.25");
    EXPECT_EQ(VersionValue(info, "InternalName"), "Quorvel");
    EXPECT_EQ(VersionValue(info, "ProductName"), "Quorvel Application");
    for (const char* empty : {"Comments", "LegalTrademarks", "PrivateBuild", "SpecialBuild"})
        EXPECT_EQ(VersionValue(info, empty), "") << empty;

    // The program itself: its one window comes up, with COM1 in the port field, and the program
    // ends when the window closes.
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::string command = "\"" + program + "\"";
    ASSERT_TRUE(CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process));
    HWND window = nullptr;
    EXPECT_TRUE(WaitUntil([&] {
        window = FindWindowA("#32770", LoaderDialogTemplate().szCaption);
        return window != nullptr && IsWindowVisible(window);
    }));
    if (window != nullptr) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        EXPECT_EQ(owner, process.dwProcessId);
        char text[64] = {};
        GetDlgItemTextA(window, 1002, text, sizeof text);
        EXPECT_STREQ(text, "Send program to IRD");
        GetDlgItemTextA(window, 1000, text, sizeof text);
        EXPECT_STREQ(text, "COM1");
        PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
    }
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process.hProcess, &code);
    EXPECT_EQ(code, 0u);
    if (code == STILL_ACTIVE) TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

// Opened from Explorer with an image whose name is outside the ANSI code page: the program
// reads its argument from the wide command line, and the field shows the name as it is.
TEST_F(Window, ProgramStartedWithAUnicodeFileShowsItsName) {
    const std::wstring program = Wide(Env("QUORVEL_WINDOW_PROGRAM"));
    ASSERT_FALSE(program.empty()) << "QUORVEL_WINDOW_PROGRAM names no program";
    const std::wstring image = Wide(Image());
    const std::wstring named = image.substr(0, image.find_last_of(L'\\') + 1) +
                               L"\u0411\u0438\u043b\u0434 \u56fa\u4ef6.auc";
    ASSERT_TRUE(CopyFileW(image.c_str(), named.c_str(), FALSE)) << GetLastError();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::wstring command = L"\"" + program + L"\" \"" + named + L"\"";
    ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process));
    HWND window = nullptr;
    EXPECT_TRUE(WaitUntil([&] {
        window = FindWindowA("#32770", LoaderDialogTemplate().szCaption);
        return window != nullptr && IsWindowVisible(window);
    }));
    if (window != nullptr) {
        EXPECT_EQ(WideTextOf(GetDlgItem(window, IDC_FILE_PATH)), Utf8(named));
        PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
    }
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process.hProcess, &code);
    if (code == STILL_ACTIVE) TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    DeleteFileW(named.c_str());
}

// --- progress, fit and placement -----------------------------------------------------------

TEST_F(Window, ProgressRangeHoldsTheLargestImagesPacketCount) {
    Start();
    // As the engine sets it at a start: the real packet count, the largest 65,536, which 16 bits
    // would turn into 0.
    for (int packets : {WINDOW_PACKETS, 65535, static_cast<int>(MAX_PACKET_COUNT)}) {
        Dlg()->SetProgressRange(packets);
        EXPECT_EQ(Progress(PBM_GETRANGE, FALSE, 0), packets);
        EXPECT_EQ(Progress(PBM_GETRANGE, TRUE, 0), 0);
        Dlg()->SetProgressPos(packets / 2);
        EXPECT_EQ(Progress(PBM_GETPOS), packets / 2);
    }
}

// The largest figure each counter can be given, from the product's limits, is drawn whole.
TEST_F(Window, FiguresFitTheirFieldsUpToTheLargestImage) {
    Start();
    const std::string bytes = std::to_string(MAX_IMAGE_DATA_SIZE);
    const std::string time = FormatMinutesSeconds(ExpectedSeconds(MAX_IMAGE_DATA_SIZE));
    struct Figure {
        int nId;
        std::string strText;
    };
    const Figure figures[] = {
        {IDC_TOTAL_BYTES, bytes},
        {IDC_SENT_BYTES, bytes},
        {IDC_PACKETS, std::to_string(MAX_PACKET_COUNT)},
        {IDC_EXPECTED, time},
        {IDC_ELAPSED, time},
        {IDC_RETRY, std::to_string(MAX_RETRY + 1)},
        {IDC_ACK, "0xff"},
        {IDC_ACK, "0x00"},
    };
    HFONT dialogFont = reinterpret_cast<HFONT>(SendMessageW(hDlg, WM_GETFONT, 0, 0));
    HDC hdc = GetDC(hDlg);
    SelectObject(hdc, dialogFont);
    TEXTMETRICW dialogMetrics = {};
    GetTextMetricsW(hdc, &dialogMetrics);
    for (const Figure& figure : figures) {
        HWND hCtrl = Item(figure.nId);
        SelectObject(hdc, reinterpret_cast<HFONT>(SendMessageW(hCtrl, WM_GETFONT, 0, 0)));
        SIZE size = {};
        GetTextExtentPoint32A(hdc, figure.strText.c_str(), static_cast<int>(figure.strText.size()),
                              &size);
        TEXTMETRICW tm = {};
        GetTextMetricsW(hdc, &tm);
        RECT area = {};
        GetClientRect(hCtrl, &area);
        EXPECT_LE(size.cx, area.right) << figure.nId << " " << figure.strText;
        EXPECT_LE(tm.tmHeight, area.bottom) << figure.nId;
        // Narrower, not smaller.
        EXPECT_GE(tm.tmHeight, dialogMetrics.tmHeight - 1) << figure.nId;
    }
    SelectObject(hdc, dialogFont);
    ReleaseDC(hDlg, hdc);
    // The texts that fit keep the dialog font.
    for (int nId : {IDC_FILE_LABEL, IDC_EXPECTED_LABEL, IDC_LAST_STATUS, IDC_FILE_PATH, IDC_SEND})
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(Item(nId), WM_GETFONT, 0, 0)), dialogFont)
            << nId;
}

// The tooltip's text for a tool of the window.
std::string TipText(HWND hTip, HWND hOwner, HWND hTool) {
    std::wstring text(1024, L'\0');
    TTTOOLINFOW tool = {};
    tool.cbSize = sizeof tool;
    tool.hwnd = hOwner;
    tool.uId = reinterpret_cast<UINT_PTR>(hTool);
    tool.lpszText = text.data();
    SendMessageW(hTip, TTM_GETTEXTW, text.size(), reinterpret_cast<LPARAM>(&tool));
    text.resize(wcslen(text.c_str()));
    return Utf8(text);
}

TEST_F(Window, PathAndPortKeepTheirEndsInViewAndShowWholeInATip) {
    SerialPortInfo com9;
    com9.strDevice = "COM9";
    com9.strDescription = "USB Serial Device (\\Device\\Serial6)";
    discovered = {com9};
    Start();
    ASSERT_NE(Dlg()->Tooltip(), nullptr);

    // The path gives up its middle, not its file name, and the tip holds it whole.
    HWND hPath = Item(IDC_FILE_PATH);
    EXPECT_EQ(GetWindowLongPtrW(hPath, GWL_STYLE) & SS_ELLIPSISMASK, SS_PATHELLIPSIS);
    const std::string path =
        "C:\\Users\\technician\\Documents\\Receivers\\Field upgrades\\2026\\December\\"
        "norva18-final-build.auc";
    chooser.Answer(path);
    Click(IDC_OPEN);
    ASSERT_TRUE(WaitUntil([&] { return Text(IDC_FILE_PATH) == path; })) << Text(IDC_FILE_PATH);
    EXPECT_EQ(TipText(Dlg()->Tooltip(), hDlg, hPath), path);

    // The open list is as wide as its widest entry.
    HWND combo = Item(IDC_PORT);
    const std::string entry = "COM9 - USB Serial Device (\\Device\\Serial6)";
    HDC hdc = GetDC(combo);
    HGDIOBJ old = SelectObject(hdc, reinterpret_cast<HFONT>(SendMessageW(combo, WM_GETFONT, 0, 0)));
    SIZE size = {};
    GetTextExtentPoint32A(hdc, entry.c_str(), static_cast<int>(entry.size()), &size);
    SelectObject(hdc, old);
    ReleaseDC(combo, hdc);
    RECT comboRect = {};
    GetWindowRect(combo, &comboRect);
    ASSERT_GT(size.cx, comboRect.right - comboRect.left);  // the case needs a wide entry
    EXPECT_GE(SendMessageW(combo, CB_GETDROPPEDWIDTH, 0, 0), size.cx);

    // After a pick the field shows the name alone; that is still the port the list names.
    char picked[128] = {};
    SendMessageA(combo, CB_GETLBTEXT, 4, reinterpret_cast<LPARAM>(picked));
    ASSERT_EQ(std::string(picked), entry);
    SendMessageW(combo, CB_SETCURSEL, 4, 0);
    SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDC_PORT, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(combo));
    EXPECT_TRUE(WaitUntil([&] { return Text(IDC_PORT) == "COM9"; })) << Text(IDC_PORT);
    EXPECT_EQ(Dlg()->GetSelectedPort(), "COM9");
    // The list opened anew (it is found again then) keeps the pick, by name alone.
    SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDC_PORT, CBN_DROPDOWN),
                 reinterpret_cast<LPARAM>(combo));
    EXPECT_EQ(Text(IDC_PORT), "COM9");
    EXPECT_EQ(Dlg()->GetSelectedPort(), "COM9");

    // A name typed into the field shows whole in the tip, over the field's edit control too.
    const std::string typed = "\\\\.\\COM23";
    SendMessageA(combo, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));
    EXPECT_EQ(TipText(Dlg()->Tooltip(), hDlg, combo), typed);
    COMBOBOXINFO info = {};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetComboBoxInfo(combo, &info));
    EXPECT_EQ(TipText(Dlg()->Tooltip(), hDlg, info.hwndItem), typed);
}

TEST_F(Window, StartUpPortErrorComesCentredOverTheShownWindow) {
    // COM1 on a name that does not exist: the start-up's open fails. Start returns once the
    // window is shown; the box no longer comes before it.
    CPortMap::Redirect(1, "C:\\quorvel-no-such-folder\\COM1");
    Start();
    HWND box = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        for (HWND hWnd : ThreadDialogs(uiThreadId))
            if (hWnd != hDlg && BoxText(hWnd).rfind("COM1 Open Error!", 0) == 0) box = hWnd;
        return box != nullptr;
    }));
    EXPECT_TRUE(IsWindowVisible(hDlg));
    RECT window = {};
    RECT boxRect = {};
    GetWindowRect(hDlg, &window);
    GetWindowRect(box, &boxRect);
    EXPECT_NEAR((boxRect.left + boxRect.right) / 2, (window.left + window.right) / 2, 2);
    EXPECT_NEAR((boxRect.top + boxRect.bottom) / 2, (window.top + window.bottom) / 2, 2);
    CloseBox(box);

    // The next move is another port: the focus is there, and Enter there sends rather than
    // closing the window.
    GUITHREADINFO gui = {};
    gui.cbSize = sizeof gui;
    HWND combo = Item(IDC_PORT);
    EXPECT_TRUE(WaitUntil([&] {
        return GetGUIThreadInfo(uiThreadId, &gui) &&
               (gui.hwndFocus == combo || IsChild(combo, gui.hwndFocus));
    }));
    EXPECT_EQ(LOWORD(SendMessageW(hDlg, DM_GETDEFID, 0, 0)), IDC_SEND);
    EXPECT_TRUE(NoBox());
    EXPECT_TRUE(Idle());
}

TEST_F(Window, CtrlOOpensAndCtrlReturnSends) {
    Start();
    SetForegroundWindow(hDlg);
    // As the keyboard gives them, so that the key state the window reads is the keyboard's.
    const auto press = [](WORD key) {
        INPUT in[4] = {};
        for (INPUT& i : in) i.type = INPUT_KEYBOARD;
        in[0].ki.wVk = VK_CONTROL;
        in[1].ki.wVk = key;
        in[2].ki.wVk = key;
        in[2].ki.dwFlags = KEYEVENTF_KEYUP;
        in[3].ki.wVk = VK_CONTROL;
        in[3].ki.dwFlags = KEYEVENTF_KEYUP;
        return SendInput(4, in, sizeof(INPUT)) == 4;
    };
    // Open's chooser, cancelled.
    chooser.Answer("");
    ASSERT_TRUE(press('O'));
    EXPECT_TRUE(WaitUntil([&] { return chooser.Calls().size() == 1; }));
    // Send with no file runs the chooser too; cancelled, nothing starts.
    chooser.Answer("");
    ASSERT_TRUE(press(VK_RETURN));
    EXPECT_TRUE(WaitUntil([&] { return chooser.Calls().size() == 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Idle());
    EXPECT_FALSE(ended.load());
    EXPECT_EQ(TextOf(Item(IDC_OPEN)), "Open");
    EXPECT_EQ(TextOf(Item(IDC_SEND)), "Send program to IRD");
}

// --- assistive technology --------------------------------------------------------------------

// The window as MSAA reads it (UI Automation reads the same through its MSAA bridge): every
// field is named after its label, a figure's text is its value, and the roles stay the
// system's.
TEST_F(Window, EveryFieldHasItsAccessibleName) {
    Start();
    struct Field {
        int nId;
        const wchar_t* szName;
        long nRole;
    };
    const Field fields[] = {
        {IDC_FILE_PATH, L"File to send", ROLE_SYSTEM_STATICTEXT},
        {IDC_PORT, L"Port", ROLE_SYSTEM_COMBOBOX},
        {IDC_ELAPSED, L"Elapsed time", ROLE_SYSTEM_STATICTEXT},
        {IDC_EXPECTED, L"Expected time", ROLE_SYSTEM_STATICTEXT},
        {IDC_RETRY, L"Retry", ROLE_SYSTEM_STATICTEXT},
        {IDC_ACK, L"Last received byte", ROLE_SYSTEM_STATICTEXT},
        {IDC_LAST_STATUS, L"Last status", ROLE_SYSTEM_STATICTEXT},
        {IDC_PROGRESS, L"Progress", ROLE_SYSTEM_PROGRESSBAR},
        {IDC_SENT_BYTES, L"Bytes sent", ROLE_SYSTEM_STATICTEXT},
        {IDC_TOTAL_BYTES, L"Total bytes", ROLE_SYSTEM_STATICTEXT},
        {IDC_PACKETS, L"Packets", ROLE_SYSTEM_STATICTEXT},
        {IDC_SEND, L"Send program to IRD", ROLE_SYSTEM_PUSHBUTTON},
        {IDC_OPEN, L"Open", ROLE_SYSTEM_PUSHBUTTON},
    };
    COMBOBOXINFO combo = {};
    combo.cbSize = sizeof combo;
    ASSERT_TRUE(GetComboBoxInfo(Item(IDC_PORT), &combo));
    struct Read {
        HRESULT hr = E_FAIL;
        std::wstring strName, strValue;
        long nRole = -1;
    };
    std::vector<Read> reads(std::size(fields));
    Read edit;
    // IAccessible's id spelt out: mingw-w64's IID_IAccessible is oleacc's import thunk.
    static constexpr GUID accessible = {
        0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
    const auto read = [](HWND hWnd, Read& out) {
        IAccessible* object = nullptr;
        out.hr = AccessibleObjectFromWindow(hWnd, OBJID_CLIENT, accessible,
                                            reinterpret_cast<void**>(&object));
        if (FAILED(out.hr)) return;
        VARIANT self = {};
        self.vt = VT_I4;
        self.lVal = CHILDID_SELF;
        BSTR text = nullptr;
        if (object->get_accName(self, &text) == S_OK && text != nullptr) out.strName = text;
        SysFreeString(text);
        text = nullptr;
        if (object->get_accValue(self, &text) == S_OK && text != nullptr) out.strValue = text;
        SysFreeString(text);
        VARIANT role = {};
        if (object->get_accRole(self, &role) == S_OK && role.vt == VT_I4) out.nRole = role.lVal;
        object->Release();
    };
    ASSERT_TRUE(OnUiThread([&] {
        for (size_t i = 0; i < std::size(fields); ++i) read(Item(fields[i].nId), reads[i]);
        read(combo.hwndItem, edit);
    }));
    for (size_t i = 0; i < std::size(fields); ++i) {
        EXPECT_TRUE(SUCCEEDED(reads[i].hr)) << fields[i].nId << " 0x" << std::hex << reads[i].hr;
        EXPECT_EQ(Utf8(reads[i].strName), Utf8(fields[i].szName)) << fields[i].nId;
        // Wine's standard object gives every control the client role; Windows gives each its
        // class's. Either way the name does not change it.
        EXPECT_TRUE(reads[i].nRole == fields[i].nRole || reads[i].nRole == ROLE_SYSTEM_CLIENT)
            << fields[i].nId << " " << reads[i].nRole;
    }
    // A figure is still read: after its name comes its value.
    EXPECT_EQ(Utf8(reads[9].strValue), "0");
    // The port field's edit control, where typing happens, has the field's name too.
    EXPECT_EQ(Utf8(edit.strName), "Port");
    EXPECT_TRUE(NoBox());
}

// --- file names outside the code page ------------------------------------------------------

TEST_F(Window, CyrillicFileNameIsShownAndSent) {
    SendsImageNamed(L"\u043f\u0440\u043e\u0448\u0438\u0432\u043a\u0430.auc");
}

TEST_F(Window, CjkFileNameIsShownAndSent) {
    SendsImageNamed(L"\u56fa\u4ef6\u5347\u7ea7.auc");
}

}  // namespace
