#pragma once
// CLoaderDlg: the main window. The user picks the image and the port, starts and cancels a
// transfer and watches what the engine writes into the controls; the window runs the elapsed
// clock and the file chooser the engine calls back.
//
// Thread contract:
// - The window and all its handlers live on the thread that created it (the user-interface
//   thread), which is also the engine's user-interface thread.
// - As the engine's owner it may be called from the worker: such a call is queued, carried out
//   on the user-interface thread, and the worker waits until it is done. ServePendingCalls
//   carries out the queued calls at once, for the engine while it brings the worker to rest.
// - ApplyUpdates from the worker makes the trip only for what changes a control: a batch whose
//   last text for each control is the one it shows already returns at once. A trip only applies
//   texts to the controls: it never paints. While the clock runs what it applies shows at the
//   next painting, at most PAINT_INTERVAL_MS later; the clock's tick, and every change once the
//   clock has stopped (the outcome), are painted as soon as the trip is over.
// - Called on the user-interface thread, an owner operation is carried out directly.
// - Every widget is reached through Control(), which checks that it runs on the window's own
//   thread; a call from any other thread is counted (OffThreadWidgetCalls) and reported.

#include <QAccessible>
#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QMargins>
#include <QTimer>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "elapsed_clock.h"
#include "serial/com_port.h"
#include "transfer/downloader.h"
#include "transfer/downloader_owner.h"
#include "transfer/owner_call_queue.h"

class QFileDialog;
class QMenu;
class QProgressBar;
class QPushButton;
class CPortCombo;

class CLoaderDlg : public QDialog, public IDownloaderOwner, private QAccessible::ActivationObserver {
    Q_OBJECT
public:
    // Given the configured file chooser, returns the chosen file's path, or empty when none.
    using Chooser = std::function<QString(QFileDialog& dialog)>;

    explicit CLoaderDlg(QWidget* parent = nullptr);
    ~CLoaderDlg() override;

    // The directory the file chooser starts in; empty leaves the current directory alone.
    void SetStartDir(const std::string& dir);

    // 1 when the user chose a file (its full path now in m_strFilePath and IDC_FILE_PATH), 0 when
    // the chooser was cancelled.
    int ChooseFile() override;
    // What a confirmed choice in the chooser does: path, made full, into m_strFilePath and
    // IDC_FILE_PATH. For a file named before the window opens.
    void SetChosenFile(const QString& path);
    // The same for a name's bytes as the command line gave them: kept as they are, so a name
    // that is no UTF-8 still opens.
    void SetChosenFileBytes(const std::string& path);
    // Zeroes the elapsed time and starts the one-second clock IDT_ELAPSED. Always 1.
    int StartElapsedClock() override;
    // The clock's period in milliseconds.
    int ElapsedClockPeriod() const { return m_elapsedTimer.interval(); }
    // Milliseconds to the next tick, -1 when the clock is stopped.
    int ElapsedClockRemaining() const { return m_elapsedTimer.remainingTime(); }

    // The clock tick for the timer nIDEvent; only IDT_ELAPSED counts.
    void OnTimer(int nIDEvent);
    // A command of the window menu (IDM_ABOUTBOX, or another).
    void OnSysCommand(unsigned nID);

    // Test seams and views.
    void SetChooser(Chooser chooser) { m_chooser = std::move(chooser); }
    // The control nId; the window's own thread only (see the thread contract above).
    QWidget* Control(int nId) const;
    QString ControlText(int nId) const;
    // Every control in template order.
    const std::vector<QWidget*>& Controls() const { return m_controls; }
    QMenu* SystemMenu() const { return m_pSysMenu; }
    CPortCombo* PortCombo() const { return m_comboPort; }
    CDownloader& Downloader() { return m_downloader; }
    const std::string& FilePath() const { return m_strFilePath; }
    const std::string& PortValue() const { return m_strPort; }
    bool ElapsedClockRunning() const { return m_elapsedTimer.isActive(); }
    int ElapsedSec() const { return m_clock.Sec(); }
    int ElapsedMin() const { return m_clock.Min(); }
    int ElapsedHour() const { return m_clock.Hour(); }
    // Widgets reached from a thread that is not the window's: 0 unless a call went astray.
    int OffThreadWidgetCalls() const { return m_nOffThreadCalls.load(); }
    // Batches of the worker's updates that had to go to this thread (those that would change
    // nothing on screen do not).
    int UpdateTrips() const { return m_nUpdateTrips.load(); }
    // Paintings of the window so far, and whether one is waiting for its turn.
    int Paintings() const { return m_nPaintings; }
    bool PaintingDue() const { return m_paintTimer.isActive(); }
    // Milliseconds to the held painting, -1 when none is held.
    int PaintingDueIn() const { return m_paintTimer.isActive() ? m_paintTimer.remainingTime() : -1; }

    // IDownloaderOwner.
    void SetDlgItemText(int nId, const char* text) override;
    std::string GetFilePath() override;
    void SetProgressRange(int nUpper) override;
    void SetProgressPos(int nPos) override;
    std::string GetSelectedPort() override;
    void KillElapsedTimer() override;
    void MessageBox(const char* text, const char* detail) override;
    void ApplyUpdates(const std::vector<OwnerUpdate>& updates) override;
    void ServePendingCalls() override;

public slots:
    // OK, and Esc or the close box: while a transfer runs they ask first, and stop it on Yes.
    void accept() override;
    void reject() override;

signals:
    // The About item was chosen; the application shows its About box.
    void aboutRequested(unsigned nID);

protected:
    // Texts change at once; the window paints them at most every PAINT_INTERVAL_MS while the
    // clock runs, and never inside a trip.
    bool event(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // bytes: value as the engine wrote it, when it came from the engine.
    void SetControlText(int nId, const QString& value, const std::string* bytes = nullptr);
    // Each named field's accessible description made its text, while assistive technology
    // listens (m_bDescribing).
    void DescribeFields();
    void accessibilityActiveChanged(bool active) override;
    // m_strFilePath and what IDC_FILE_PATH shows of it.
    void ShowFilePath(const std::string& bytes);
    void SetProgressValue(int nPos);
    void SetProgressRangeTo(int nUpper);
    // The progress bar's position as the worker may read it, after a change on this thread.
    void NoteProgressShown();
    // Of a batch, the last update of each control that differs from what it shows now; in the
    // batch's order. Any thread.
    std::vector<const OwnerUpdate*> NetChanges(const std::vector<OwnerUpdate>& updates) const;

    void CreateControls();
    // Accessible names of the fields, and each label tied to its field.
    void NameControls();
    // The boxes of the engine's start-up, over the window once it is shown.
    void ShowStartupMessages();
    // Gives a control whose widest text does not fit in the dialog font the condensed face.
    void FitFont(QWidget* widget, const QStringList& texts, const QFont& condensed);
    // Puts the window's frame, as the window manager drew it, in the middle of the screen.
    void CentreFrame();
    QMargins FrameMargins() const;
    void CheckFrame();
    // Counts and reports a call that is not on the window's own thread.
    void AssertUiThread(const char* what) const;
    // False when a transfer runs and the user would rather keep it; true otherwise, the
    // transfer then stopped without a byte to the receiver.
    bool MayClose();
    int OnInitDialog();
    void DoDataExchange(bool bSaveAndValidate);
    void OnOpen();
    void OnReceive();
    void OnSend();
    void OnCancelTransfer();
    void StartClock();
    void ShowMessage(const QString& text, const QString& detail);
    // Carries fn out on the user-interface thread and returns when it is done.
    void CallOnUiThread(const std::function<void()>& fn);
    // The next painting goes as soon as no trip is under way, whatever its turn.
    void PaintSoon();

    // The worker's calls, carried over to this thread; it outlives the engine that uses it.
    COwnerCallQueue m_calls;
    // The engine next: built before, and destroyed after, everything its worker may reach.
    CDownloader m_downloader;
    std::string m_strFilePath;
    // Never opened: all traffic goes through the engine's own link. Kept because the window's
    // members and their construction order are fixed; a second port object costs nothing.
    CComPort m_comPort;
    CElapsedClock m_clock;
    QProgressBar* m_progress;
    CPortCombo* m_comboPort;
    QPushButton* m_btnSend;
    std::string m_strPort;
    QIcon m_hIcon;

    std::vector<QWidget*> m_controls;
    std::unordered_map<int, QWidget*> m_controlById;  // the first control of each identifier
    // What the labels and the bar show, kept on this thread as they change, so that the worker
    // can tell an update that changes nothing without a trip here.
    mutable std::mutex m_shownMutex;
    std::unordered_map<int, std::string> m_shownTexts;
    int m_nShownPos = 0;
    std::atomic<int> m_nUpdateTrips{0};
    QMenu* m_pSysMenu;
    QTimer m_elapsedTimer;
    QElapsedTimer m_lastPainting;
    QTimer m_paintTimer;  // the painting held back until its turn
    int m_nPaintings = 0;
    int m_nTrips = 0;            // owner operations being carried out on this thread (nested)
    bool m_bPaintNow = false;    // the clock or the outcome changed: no waiting for a turn
    bool m_bHeldTurn = false;    // the held painting's timer is what asks
    bool m_bShown = false;
    bool m_bDescribing = false;  // an assistive technology listens: fields' values kept current
    QTimer m_frameTimer;         // looks for the window manager's frame after the first show
    QElapsedTimer m_frameClock;  // since the first show
    QMargins m_centredMargins;   // the frame the window was last centred with
    bool m_bAsking = false;      // the question before closing is up
    bool m_bInitialising = false;  // inside OnInitDialog: boxes wait for the window
    std::vector<std::pair<QString, QString>> m_startupMessages;  // text, detail
    mutable std::atomic<int> m_nOffThreadCalls{0};
    std::string m_strStartDir;
    Chooser m_chooser;
};
