#pragma once
// COwnerCallQueue: carries the worker's owner calls over to the owner's own thread, which alone
// may touch what they change (a window's controls). The caller blocks until its call has run.
// The owner's thread runs the calls when woken, and also inline while it waits for the worker to
// rest (ServeAll from IDownloaderOwner::ServePendingCalls), so that neither thread waits for the
// other forever. The window and the tests' recording owner share this one queue, so a test
// double cannot pass where the window would deadlock.
//
// Thread contract: Call from any thread; on the owner's thread it runs at once. ServeAll and
// WaitForCall from the thread that serves the calls. Close before the owner goes away.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class COwnerCallQueue {
public:
    // wake asks the serving thread to call ServeAll soon (a posted event, a notify); it runs on
    // the calling thread with no lock held. Empty: the serving thread waits in WaitForCall.
    explicit COwnerCallQueue(std::function<void()> wake = {});
    ~COwnerCallQueue();
    COwnerCallQueue(const COwnerCallQueue&) = delete;
    COwnerCallQueue& operator=(const COwnerCallQueue&) = delete;

    // True on the thread whose calls run at once: the constructing thread.
    bool OnOwnerThread() const;

    // Runs fn on the serving thread and returns when it has run (or the queue was closed).
    void Call(const std::function<void()>& fn);
    // Runs every queued call in order; the number run.
    int ServeAll();
    // Waits up to timeout for a call to be queued; true when one is.
    bool WaitForCall(std::chrono::milliseconds timeout);
    // Calls queued from now on return without running, and waiting callers are let go.
    void Close();

private:
    struct Pending {
        const std::function<void()>* fn;
        enum State { Queued, Running, Done } state;
    };

    std::function<void()> m_wake;
    const std::thread::id m_owner;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Pending*> m_queue;
    bool m_bClosed = false;
};
