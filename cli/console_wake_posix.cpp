// The signals are taken by a thread of the wake's own (sigwait) rather than a handler, so that
// answering them may lock and wait.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "console_wake.h"
#include "serial/com_port.h"
#include "serial/poll_wait.h"
#include "transfer/protocol.h"

namespace {

sigset_t CancelSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

CConsoleWake::~CConsoleWake() {
    if (m_thread.joinable()) {
        m_bStopping = true;
        pthread_kill(m_thread.native_handle(), SIGTERM);
        m_thread.join();
    }
    if (m_hWait >= 0) close(static_cast<int>(m_hWait));
    if (m_hNotify >= 0) close(static_cast<int>(m_hNotify));
}

int CConsoleWake::Open() {
    int wake[2];
    if (!OpenWakePipe(wake)) {
        std::perror("quorvel-send: pipe");
        return 0;
    }
    m_hWait = wake[0];
    m_hNotify = wake[1];
    return 1;
}

std::thread CConsoleWake::QuietThread(std::function<void()> work) {
    // The new thread starts with the mask it is made under; this thread gets its own back.
    struct Restore {
        sigset_t old;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    } restore{};
    const sigset_t set = CancelSignals();
    pthread_sigmask(SIG_BLOCK, &set, &restore.old);
    return std::thread(std::move(work));
}

void CConsoleWake::CatchCancel(int nWakes) {
    m_nWakes = nWakes;
    signal(SIGPIPE, SIG_IGN);
    const sigset_t set = CancelSignals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    m_thread = std::thread([this] {
        const sigset_t signals = CancelSignals();
        for (;;) {
            int sig = 0;
            if (sigwait(&signals, &sig) != 0) continue;
            if (m_bStopping) return;
            if (TakeCancel()) {
                const char byte = 'c';
                [[maybe_unused]] ssize_t n = write(static_cast<int>(m_hNotify), &byte, 1);
                continue;
            }
            ReleaseLines();
            CComPort::DropLockMarks();  // minicom and its kind must not find a dead holder's
            // Then the signal's own end, as if it had not been caught.
            signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(sig);
            _exit(128 + sig);
        }
    });
}

void CConsoleWake::ReleaseLine(std::intptr_t handle, bool bWriteTerminate) {
    const int fd = static_cast<int>(handle);
    if (bWriteTerminate) {
        const unsigned char byte = CMD_TERMINATE_ACK;
        // No drain: it could wait for ever on a line nobody reads, and the byte is the
        // driver's once written.
        [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
    }
    // The exclusive mark belongs to the terminal and outlives this process.
    ioctl(fd, TIOCNXCL);
}

void CConsoleWake::NotifyEnd() {
    if (m_hNotify < 0) return;
    const char byte = 'e';
    // The pipe is non-blocking; a full one already holds a wake-up.
    [[maybe_unused]] ssize_t n = write(static_cast<int>(m_hNotify), &byte, 1);
}

bool CConsoleWake::Wait(int timeoutMs) {
    pollfd fd{static_cast<int>(m_hWait), POLLIN, 0};
    bool bSignal = false;
    if (poll(&fd, 1, timeoutMs) > 0) {
        char bytes[64];
        ssize_t n;
        while ((n = read(static_cast<int>(m_hWait), bytes, sizeof bytes)) > 0) {
            bSignal = bSignal || std::find(bytes, bytes + n, 'c') != bytes + n;
        }
    }
    return bSignal;
}
