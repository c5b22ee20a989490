#pragma once
// CSignalWatch: how the sender answers SIGINT, SIGTERM and SIGHUP (a closed terminal), and
// SIGPIPE. SIGPIPE is ignored: a reader that went away only ends the printing. The first of the
// others asks the main thread to cancel every running transfer, as the window's Cancel does
// (a byte on the wake descriptor). A second one, from a user who will not wait for that, or
// any once no transfer runs, ends the program at once, but not before every line still
// running has had its terminate byte (once: not when its cancel or its end wrote one already)
// and has been released (the exclusive mark cleared; the lock goes with the descriptor).
//
// The signals are taken by a thread of the watch's own (sigwait), so that answering them may
// lock and wait; Start must run before any other thread, which all inherit the blocked mask.
//
// Thread safety: Attach, Detach, NoteTerminateSent and CancelLock from any thread; Start and
// the destructor from the main thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CSignalWatch {
public:
    explicit CSignalWatch(size_t nLines);
    ~CSignalWatch();
    CSignalWatch(const CSignalWatch&) = delete;
    CSignalWatch& operator=(const CSignalWatch&) = delete;

    // Ignores SIGPIPE, blocks the others in this thread and starts the watcher; wakeFd gets a
    // 'c' on the first signal. false when the watcher could not start.
    bool Start(int wakeFd);
    // Line i carries a transfer on descriptor fd from now on.
    void Attach(size_t i, std::intptr_t fd);
    // Line i carries no transfer any more (it ended, or its port is about to close).
    void Detach(size_t i);
    // The terminate byte went out on line i (its tap saw it).
    void NoteTerminateSent(size_t i);
    // Held around the cancel of line i, so that a last-moment release does not write a second
    // terminate byte beside the one the cancel is writing.
    std::timed_mutex& CancelLock(size_t i);

private:
    struct Line {
        std::mutex mutex;  // Attach/Detach against the release
        std::intptr_t fd = -1;
        std::atomic<bool> bTerminateSent{false};
        std::timed_mutex cancel;
    };

    void Watch();
    // Terminate byte and release for every attached line; then the signal's own end.
    [[noreturn]] void EndNow(int sig);

    std::vector<std::unique_ptr<Line>> m_lines;
    int m_wakeFd = -1;
    std::atomic<bool> m_bStopping{false};
    std::thread m_thread;
};
