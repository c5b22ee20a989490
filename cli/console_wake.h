#pragma once
// CConsoleWake: what wakes the sender's main thread while transfers run, and the last word on
// the lines when the user will not wait. It is woken by the end of a transfer (from an engine's
// worker) and by the user's cancel: SIGINT, SIGTERM and SIGHUP (a closed terminal) on POSIX
// systems, where SIGPIPE is ignored so that a reader that went away only ends the printing; on
// Windows the console's Ctrl-C, Ctrl-Break and closing the console window.
//
// The first cancel only wakes the main thread, which cancels every running transfer as the
// window's Cancel does (the terminate byte, drained). A second one, or any once no line carries
// a transfer, ends the program at once, but not before every line still attached has had its
// terminate byte (once: not when its cancel or its end wrote one already, see
// NoteTerminateSent) and has been released (POSIX: the terminal's exclusive mark cleared; the
// lock goes with the descriptor).
//
// Thread contract: one per program. Open, CatchCancel and Wait on the main thread, CatchCancel
// before any other thread starts (POSIX: they inherit the blocked signals); NotifyEnd, Attach,
// Detach, NoteTerminateSent and CancelLock from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CConsoleWake {
public:
    // nLines: the ports of the run, numbered from 0.
    explicit CConsoleWake(std::size_t nLines = 0);
    ~CConsoleWake();
    CConsoleWake(const CConsoleWake&) = delete;
    CConsoleWake& operator=(const CConsoleWake&) = delete;

    // 1 done, 0 when the system gave no means to wake (the reason is on standard error).
    int Open();
    // From now on the user's cancel wakes Wait. nWakes: how many cancels only wake it before the
    // next one ends the program. With 1 (the sender) the first wakes only while a line carries
    // a transfer; with more (the station, whose lines may all be idle) each of them wakes.
    void CatchCancel(int nWakes = 1);
    // The cancels seen so far.
    int Cancels() const { return m_nCancels.load(); }
    // A thread for work that must never take the user's cancel, whenever it is started: one
    // made before CatchCancel would otherwise take it with its default end (POSIX: it has the
    // signals unblocked), and the program would die instead of stopping.
    static std::thread QuietThread(std::function<void()> work);
    // A transfer has ended (or a line hung up): Wait returns now.
    void NotifyEnd();
    // Waits up to timeoutMs (negative: no limit) for a notification. true when the user cancelled
    // since the last call.
    bool Wait(int timeoutMs);

    // Line i is open on handle (CComPort::NativeHandle) from now on.
    void Attach(std::size_t i, std::intptr_t handle);
    // Line i carries no transfer any more (it ended, or its port is about to close).
    void Detach(std::size_t i);
    // The terminate byte went out on line i (its tap saw it).
    void NoteTerminateSent(std::size_t i);
    // Held around whatever changes or cancels line i (its start, its cancel), so that a
    // last-moment release neither meets a handle in change nor writes a second terminate byte
    // beside the one a cancel is writing.
    std::timed_mutex& CancelLock(std::size_t i);

    // For the platform's cancel path: whether a line carries a transfer, and the terminate
    // byte and the release of every such line.
    bool AnyAttached();
    void ReleaseLines();
    // Counts a cancel; true when it is one that only wakes Wait.
    bool TakeCancel() {
        const int nSeen = m_nCancels.fetch_add(1);
        return nSeen < m_nWakes && (m_nWakes > 1 || AnyAttached());
    }

private:
    struct Line {
        std::mutex mutex;  // Attach/Detach against the release
        std::intptr_t handle = -1;
        std::atomic<bool> bTerminateSent{false};
        std::timed_mutex cancel;
    };

    // One line's terminate byte (when asked) and release: the platform's part.
    static void ReleaseLine(std::intptr_t handle, bool bWriteTerminate);

    std::vector<std::unique_ptr<Line>> m_lines;
    std::intptr_t m_hWait;    // POSIX: the pipe's reading end; Windows: an event
    std::intptr_t m_hNotify;  // POSIX: the pipe's writing end; Windows: unused
    std::atomic<bool> m_bStopping{false};
    std::atomic<int> m_nCancels{0};
    int m_nWakes = 1;
    std::thread m_thread;  // POSIX: the thread that takes the signals
};
