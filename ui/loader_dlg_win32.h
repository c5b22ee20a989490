#pragma once
// CLoaderDlg on Win32: the main window as a modal dialog that the dialog manager creates from the
// template table (dialog_template.h). The user picks the image and the port, starts and cancels a
// transfer and watches what the engine writes into the controls; the window runs the elapsed
// clock and the file chooser the engine calls back. What its commands do is CLoaderCommands';
// this class dispatches the messages and renders.
//
// Thread contract:
// - The window and all its handlers live on the thread that runs DoModal (the user-interface
//   thread), which is also the engine's user-interface thread.
// - As the engine's owner it may be called from the worker: such a call is queued, the window is
//   woken by a posted message, the call is carried out in the window's message handler, and the
//   worker waits until it is done. ServePendingCalls carries out the queued calls at once, for
//   the engine while it brings the worker to rest.
// - Called on the user-interface thread, an owner operation is carried out directly.
//
// Texts cross into the system as UTF-16 (the W functions) and are kept as UTF-8, so a file name
// outside the ANSI code page is shown, chosen and opened as it is.

#include <windows.h>
// windows.h first: commdlg.h needs its types.
#include <commctrl.h>
#include <commdlg.h>
// The owner operations keep their own names; windows.h would turn them into its A and W forms.
#undef MessageBox
#undef SetDlgItemText

#include <functional>
#include <string>
#include <vector>

#include "elapsed_clock.h"
#include "port_list.h"
#include "serial/com_port.h"
#include "transfer/downloader.h"
#include "transfer/downloader_owner.h"
#include "transfer/owner_call_queue.h"

class CLoaderDlg : public IDownloaderOwner {
public:
    // Runs the file chooser on the prepared record; nonzero when a file was chosen. The window
    // uses GetOpenFileNameW unless a test replaces it.
    using Chooser = std::function<BOOL(OPENFILENAMEW& ofn)>;
    // Where the discovered ports come from (CPortDiscovery::List unless replaced).
    using Discovery = std::function<std::vector<SerialPortInfo>()>;
    // Shows the About box over owner; the application gives it (the box is the application's).
    using AboutBox = std::function<void(HWND hOwner)>;
    // The posted message that wakes the window for the worker's calls.
    static constexpr UINT WM_SERVE_CALLS = WM_APP + 1;
    // Posted: the message boxes of the start-up, shown once the window is.
    static constexpr UINT WM_SHOW_START_BOXES = WM_APP + 2;
    // Posted after a pick in the port list: the field shows the port's name alone.
    static constexpr UINT WM_PORT_PICKED = WM_APP + 3;
    // Posted after a change of the monitor's scale: the figures' font is fitted again.
    static constexpr UINT WM_REFIT = WM_APP + 4;

    explicit CLoaderDlg(HWND hParent = nullptr);
    ~CLoaderDlg() override;
    CLoaderDlg(const CLoaderDlg&) = delete;
    CLoaderDlg& operator=(const CLoaderDlg&) = delete;

    // Creates the window and runs it modally; IDOK, IDCANCEL, or -1 when it could not be
    // created.
    INT_PTR DoModal();
    // The directory the file chooser starts in; empty leaves the current directory alone.
    void SetStartDir(const char* dir);
    // The image the window opens with in its file path field, as after Open (the program's
    // argument); a relative name counts from the current directory. Before DoModal.
    void SetChosenFile(const std::string& path);

    // IDownloaderOwner.
    int ChooseFile() override;
    int StartElapsedClock() override;
    void SetDlgItemText(int nId, const char* text) override;
    std::string GetFilePath() override;
    void SetProgressRange(int nUpper) override;
    void SetProgressPos(int nPos) override;
    std::string GetSelectedPort() override;
    void KillElapsedTimer() override;
    void MessageBox(const char* text, const char* detail) override;
    void ApplyUpdates(const std::vector<OwnerUpdate>& updates) override;
    void ServePendingCalls() override;

    // Test seams and views.
    void SetChooser(Chooser chooser) { m_chooser = std::move(chooser); }
    void SetDiscovery(Discovery discovery) { m_discovery = std::move(discovery); }
    void SetAboutBox(AboutBox about) { m_about = std::move(about); }
    CDownloader& Downloader() { return m_downloader; }
    const std::string& FilePath() const { return m_strFilePath; }
    const std::string& PortValue() const { return m_strPort; }
    const CElapsedClock& Clock() const { return m_clock; }
    HICON Icon() const { return m_hIcon; }
    // The tooltip that shows the path's and the port's whole text.
    HWND Tooltip() const { return m_hTip; }

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

    BOOL OnInitDialog();
    void DoDataExchange(bool bSaveAndValidate);
    void OnCommand(int nId, int nCode);
    void OnSysCommand(UINT nID);
    void OnPaint();
    void OnTimer(UINT_PTR nIDEvent);
    void OnDestroy();
    bool MayClose();
    void FillPortList();
    void StartClock();
    void CenterOnScreen();
    // Gives the figure controls whose largest figure the dialog font cannot hold a narrower one.
    void FitFigures();
    void SetUpTooltips();
    void OnTooltipText(NMTTDISPINFOW& info);
    void FitDroppedWidth();
    void ShowPickedPortName();
    void ShowStartBoxes();
    // A message box over this window, centred on it.
    int Box(const std::string& text, UINT nType);
    // Ctrl+O and Ctrl+Return, seen in the dialog's own message loop.
    static LRESULT CALLBACK ShortcutHook(int nCode, WPARAM wParam, LPARAM lParam);
    bool OnShortcut(const MSG& msg);
    std::string ItemText(int nId) const;
    // Carries fn out on the user-interface thread and returns when it is done.
    void CallOnUiThread(const std::function<void()>& fn);

    HWND m_hParent;
    HWND m_hWnd;
    // The worker's calls, carried over to this thread; it outlives the engine that uses it.
    COwnerCallQueue m_calls;
    // The engine next: built before, and destroyed after, everything its worker may reach.
    CDownloader m_downloader;
    std::string m_strFilePath;
    // Never opened: all traffic goes through the engine's own link. Kept because the window's
    // members and their construction order are fixed; a second port object costs nothing.
    CComPort m_comPort;
    CElapsedClock m_clock;
    std::string m_strPort;
    HICON m_hIcon;

    std::vector<CPortList::Entry> m_ports;
    std::string m_strStartDir;
    Chooser m_chooser;
    Discovery m_discovery;
    AboutBox m_about;
    bool m_bAsking = false;  // the question before closing is up
    HWND m_hTip = nullptr;
    std::wstring m_tipText;                 // what the tooltip shows, while it shows it
    std::vector<HFONT> m_fonts;             // the narrower fonts made for the figures
    std::vector<std::string> m_startBoxes;  // start-up messages, waiting for the window
    HHOOK m_hShortcuts = nullptr;
};
