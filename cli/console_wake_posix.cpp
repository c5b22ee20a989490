#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "console_wake.h"

namespace {

int g_wakeWrite = -1;
std::atomic<int> g_nSignals{0};  // lock-free on every platform we build for

void OnSignal(int sig) {
    if (g_nSignals.fetch_add(1) > 0) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    const char byte = 'c';
    [[maybe_unused]] ssize_t n = write(g_wakeWrite, &byte, 1);
}

}  // namespace

CConsoleWake::CConsoleWake() : m_hWait(-1), m_hNotify(-1) {}

CConsoleWake::~CConsoleWake() {
    if (m_hWait >= 0) close(static_cast<int>(m_hWait));
    // The writing end stays open: a signal handler may still write to it.
}

int CConsoleWake::Open() {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("quorvel-send: pipe");
        return 0;
    }
    m_hWait = wake[0];
    m_hNotify = wake[1];
    g_wakeWrite = wake[1];
    return 1;
}

void CConsoleWake::CatchCancel() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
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
