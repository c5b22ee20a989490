#pragma once
// CConsoleWake: what wakes the sender's main thread while transfers run: the end of a transfer
// (from an engine's worker) and the user's cancel. The cancel is Ctrl-C or a termination
// request: SIGINT and SIGTERM on POSIX systems; on Windows the console's Ctrl-C, Ctrl-Break
// and closing the console window. The first cancel only wakes the main thread, which writes the
// terminate byte and lets it drain; a second, for a user who will not wait for that, ends the
// program at once.
//
// Thread contract: one per program. Open, CatchCancel and Wait on the main thread; NotifyEnd
// from any thread.

#include <cstdint>

class CConsoleWake {
public:
    CConsoleWake();
    ~CConsoleWake();
    CConsoleWake(const CConsoleWake&) = delete;
    CConsoleWake& operator=(const CConsoleWake&) = delete;

    // 1 done, 0 when the system gave no means to wake (the reason is on standard error).
    int Open();
    // From now on the user's cancel wakes Wait.
    void CatchCancel();
    // A transfer has ended: Wait returns now.
    void NotifyEnd();
    // Waits up to timeoutMs for a notification. true when the user cancelled since the last call.
    bool Wait(int timeoutMs);

private:
    std::intptr_t m_hWait;    // POSIX: the pipe's reading end; Windows: an event
    std::intptr_t m_hNotify;  // POSIX: the pipe's writing end; Windows: unused
};
