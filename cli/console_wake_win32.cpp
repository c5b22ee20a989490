// The console control handler runs on a thread of its own that the system starts for each
// event. For a closing console (and logoff, shutdown) the process ends when the handler
// returns, so that handler holds on until the sender has finished its cancel, within the few
// seconds the system allows.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <utility>

#include "console_wake.h"
#include "transfer/protocol.h"

namespace {

constexpr DWORD CLOSE_GRACE_MS = 4000;     // the system ends the process after about 5 s
constexpr DWORD TERMINATE_WRITE_MS = 100;  // the last-moment terminate byte, at most

HANDLE g_hWake = nullptr;
HANDLE g_hFinished = nullptr;  // set when the sender is about to end
std::atomic<bool> g_bCancelPending{false};
std::atomic<CConsoleWake*> g_pWake{nullptr};

}  // namespace

namespace {
BOOL WINAPI OnConsoleControl(DWORD event);
}  // namespace

CConsoleWake::~CConsoleWake() {
    g_pWake = nullptr;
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

// The console's handler runs on a thread of its own: no other thread ever takes the cancel.
std::thread CConsoleWake::QuietThread(std::function<void()> work) {
    return std::thread(std::move(work));
}

void CConsoleWake::CatchCancel(int nWakes) {
    m_nWakes = nWakes;
    g_pWake = this;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void CConsoleWake::NotifyEnd() {
    if (m_hWait != -1) SetEvent(reinterpret_cast<HANDLE>(m_hWait));
}

bool CConsoleWake::Wait(int timeoutMs) {
    WaitForSingleObject(reinterpret_cast<HANDLE>(m_hWait), static_cast<DWORD>(timeoutMs));
    return g_bCancelPending.exchange(false);
}

void CConsoleWake::ReleaseLine(std::intptr_t handle, bool bWriteTerminate) {
    // The port's exclusive hold ends with the process; only the byte is left to say.
    if (!bWriteTerminate) return;
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) return;
    const unsigned char byte = CMD_TERMINATE_ACK;
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle), &byte, 1, &written, &overlapped) &&
        GetLastError() == ERROR_IO_PENDING) {
        WaitForSingleObject(overlapped.hEvent, TERMINATE_WRITE_MS);
    }
    CloseHandle(overlapped.hEvent);
}

namespace {

BOOL WINAPI OnConsoleControl(DWORD event) {
    CConsoleWake* pWake = g_pWake.load();
    if (pWake == nullptr || !pWake->TakeCancel()) {
        if (pWake != nullptr) pWake->ReleaseLines();
        return FALSE;  // the default handler ends the process
    }
    g_bCancelPending = true;
    SetEvent(g_hWake);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        WaitForSingleObject(g_hFinished, CLOSE_GRACE_MS);
    }
    return TRUE;
}

}  // namespace
