/*
 * Takes the termination signals on a thread of its own and turns them into either a cancel request
 * or an immediate end of the process. Start blocks the signals and launches Watch, which passes
 * the first one to the main thread through the wake descriptor if a line is attached, and
 * otherwise calls EndNow. Attach and Detach keep each line's descriptor under its mutex, which
 * EndNow also takes before it writes to the line.
 */
#include "signal_watch.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>

#include "protocol.h"
#include "sender_timings.h"

namespace {

sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

// Each line is allocated separately because its mutexes and atomic flag can be neither copied nor
// moved when a vector grows.
CSignalWatch::CSignalWatch(size_t nLines) {
    for (size_t i = 0; i < nLines; ++i) m_lines.push_back(std::make_unique<Line>());
}

CSignalWatch::~CSignalWatch() {
    if (!m_thread.joinable()) return;
    // Set before the signal is sent, so that Watch, woken from sigwait by it, sees the flag and
    // returns instead of treating it as a user's signal.
    m_bStopping = true;
    pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
}

bool CSignalWatch::Start(int wakeFd) {
    m_wakeFd = wakeFd;
    signal(SIGPIPE, SIG_IGN);
    const sigset_t set = WatchedSignals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    m_thread = std::thread(&CSignalWatch::Watch, this);
    return true;
}

void CSignalWatch::Attach(size_t i, std::intptr_t fd) {
    std::lock_guard<std::mutex> lock(m_lines[i]->mutex);
    m_lines[i]->fd = fd;
    // A new transfer on this line needs its own terminate byte, whatever the last one sent.
    m_lines[i]->bTerminateSent = false;
}

void CSignalWatch::Detach(size_t i) {
    std::lock_guard<std::mutex> lock(m_lines[i]->mutex);
    m_lines[i]->fd = -1;
}

void CSignalWatch::NoteTerminateSent(size_t i) {
    m_lines[i]->bTerminateSent = true;
}

std::timed_mutex& CSignalWatch::CancelLock(size_t i) {
    return m_lines[i]->cancel;
}

void CSignalWatch::Watch() {
    const sigset_t set = WatchedSignals();
    int nSeen = 0;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (m_bStopping) return;
        bool bRunning = false;
        for (const auto& line : m_lines) {
            std::lock_guard<std::mutex> lock(line->mutex);
            bRunning = bRunning || line->fd >= 0;
        }
        // The count goes up even when nothing runs, so only the very first signal can ask for a
        // cancel.
        if (nSeen++ == 0 && bRunning) {
            const char byte = 'c';
            [[maybe_unused]] ssize_t n = write(m_wakeFd, &byte, 1);
            continue;
        }
        EndNow(sig);
    }
}

void CSignalWatch::EndNow(int sig) {
    for (const auto& line : m_lines) {
        // A cancel under way is let finish its byte; one that hangs is not waited for.
        std::unique_lock<std::timed_mutex> cancel(line->cancel, std::defer_lock);
        // The wait applies to each line in turn, and the release goes on whether or not the lock
        // was obtained.
        [[maybe_unused]] const bool bCancelDone = cancel.try_lock_for(CANCEL_GRACE);
        std::lock_guard<std::mutex> lock(line->mutex);
        const int fd = static_cast<int>(line->fd);
        if (fd < 0) continue;
        // The exchange tests and sets the flag in one step, so a byte already noted is not sent
        // again.
        if (!line->bTerminateSent.exchange(true)) {
            const unsigned char byte = CMD_TERMINATE_ACK;
            // No drain: it could wait for ever on a line nobody reads, and the byte is the
            // driver's once written.
            [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
        }
        // The exclusive mark belongs to the terminal and outlives this process.
        ioctl(fd, TIOCNXCL);
    }
    // With the default action restored and the signal unblocked, raise ends the process by that
    // signal, which a parent can see. The _exit is a fallback: SIGINT, number 2, would give 130.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}
