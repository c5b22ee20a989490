// The console control handler runs on a thread of its own that the system starts for each
// event. For a closing console (and logoff, shutdown) the process ends when the handler
// returns, so that handler holds on until the sender has finished its cancel, within the few
// seconds the system allows.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "console_wake.h"

namespace {

constexpr DWORD CLOSE_GRACE_MS = 4000;  // the system ends the process after about 5 s

HANDLE g_hWake = nullptr;
HANDLE g_hFinished = nullptr;  // set when the sender is about to end
std::atomic<int> g_nCancels{0};
std::atomic<bool> g_bCancelPending{false};

BOOL WINAPI OnConsoleControl(DWORD event) {
    if (g_nCancels.fetch_add(1) > 0) return FALSE;  // the default handler ends the process
    g_bCancelPending = true;
    SetEvent(g_hWake);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        WaitForSingleObject(g_hFinished, CLOSE_GRACE_MS);
    }
    return TRUE;
}

}  // namespace

CConsoleWake::CConsoleWake() : m_hWait(0), m_hNotify(0) {}

CConsoleWake::~CConsoleWake() {
    if (g_hFinished != nullptr) SetEvent(g_hFinished);
    // The handles stay: a control handler may still be running on its own thread.
}

int CConsoleWake::Open() {
    g_hWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_hFinished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_hWake == nullptr || g_hFinished == nullptr) {
        std::fprintf(stderr, "quorvel-send: CreateEvent failed (%lu)\n", GetLastError());
        return 0;
    }
    m_hWait = reinterpret_cast<std::intptr_t>(g_hWake);
    return 1;
}

void CConsoleWake::CatchCancel() {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void CConsoleWake::NotifyEnd() {
    if (m_hWait != 0) SetEvent(reinterpret_cast<HANDLE>(m_hWait));
}

bool CConsoleWake::Wait(int timeoutMs) {
    WaitForSingleObject(reinterpret_cast<HANDLE>(m_hWait), static_cast<DWORD>(timeoutMs));
    return g_bCancelPending.exchange(false);
}
