/*
 * Carries calls from other threads to the thread that constructed the queue, and blocks each
 * caller until its call has run or the queue is closed. Call queues a pointer to a record in its
 * own stack frame, wakes the owner and waits; ServeAll runs the queued calls in order. One mutex
 * guards the queue, the call states and the closed flag.
 */
#include "owner_call_queue.h"

COwnerCallQueue::COwnerCallQueue(std::function<void()> wake)
    : m_wake(std::move(wake)), m_owner(std::this_thread::get_id()) {}

COwnerCallQueue::~COwnerCallQueue() {
    Close();
}

bool COwnerCallQueue::OnOwnerThread() const {
    return std::this_thread::get_id() == m_owner;
}

void COwnerCallQueue::Call(const std::function<void()>& fn) {
    if (OnOwnerThread()) {
        fn();
        return;
    }
    Pending pending{&fn, Pending::Queued};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bClosed) return;
        m_queue.push_back(&pending);
    }
    m_cv.notify_all();
    if (m_wake) m_wake();
    std::unique_lock<std::mutex> lock(m_mutex);
    // A call already running is waited for even after Close: it uses this frame.
    m_cv.wait(lock, [&] {
        return pending.state == Pending::Done || (m_bClosed && pending.state == Pending::Queued);
    });
    if (pending.state == Pending::Queued) {
        // Closed before it ran: it must not run later with this frame gone.
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
            if (*it == &pending) {
                m_queue.erase(it);
                break;
            }
        }
    }
}

int COwnerCallQueue::ServeAll() {
    int served = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_queue.empty()) {
        Pending* pending = m_queue.front();
        m_queue.pop_front();
        pending->state = Pending::Running;
        // Run unlocked, so other threads can queue calls or close the queue meanwhile.
        lock.unlock();
        (*pending->fn)();
        lock.lock();
        // Once Done is set and the lock released, the caller may return and its record vanish, so
        // pending is not touched again.
        pending->state = Pending::Done;
        ++served;
        m_cv.notify_all();
    }
    return served;
}

bool COwnerCallQueue::WaitForCall(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [this] { return !m_queue.empty() || m_bClosed; }) &&
           !m_queue.empty();
}

void COwnerCallQueue::Close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bClosed = true;
    }
    m_cv.notify_all();
}
