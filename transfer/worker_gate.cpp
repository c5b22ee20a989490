#include "worker_gate.h"

void CWorkerGate::Release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state == State::Quit) return;
        Set(State::Released);
    }
    m_cv.notify_all();
}

bool CWorkerGate::Rest(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    switch (m_state) {
        case State::Running:
            Set(State::RestRequested);
            m_cv.notify_all();
            break;
        case State::Released:
            // The worker has not woken yet: it must not start a step when it does.
            Set(State::AtRest);
            m_cv.notify_all();
            return true;
        case State::RestRequested:
            break;
        case State::Parked:
        case State::AtRest:
        case State::Quit:
            return true;
    }
    return m_cv.wait_for(lock, wait, [this] { return m_state != State::RestRequested; });
}

void CWorkerGate::Resume() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state != State::AtRest) return;
        Set(State::Running);
    }
    m_cv.notify_all();
}

void CWorkerGate::Park() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state == State::Quit) return;
        Set(State::Parked);
    }
    m_cv.notify_all();
}

void CWorkerGate::Quit() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Set(State::Quit);
    }
    m_cv.notify_all();
}

bool CWorkerGate::Pass() {
    // Running as last set: a rest or an end asked for after this look waits for the next
    // step, as it would had this look taken the lock first. Anything else under the lock.
    if (m_seen.load() == State::Running) return true;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        switch (m_state) {
            case State::Running:
                return true;
            case State::Released:
                Set(State::Running);
                return true;
            case State::RestRequested:
                Set(State::AtRest);
                m_cv.notify_all();
                break;
            case State::Quit:
                return false;
            case State::Parked:
            case State::AtRest:
                break;
        }
        m_cv.wait(lock);
    }
}

void CWorkerGate::ParkSelf() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Released: the next transfer was started before the worker got here; Quit stays.
        if (m_state == State::Released || m_state == State::Quit) return;
        Set(State::Parked);
    }
    m_cv.notify_all();
}

CWorkerGate::State CWorkerGate::Current() const {
    return m_seen.load();
}

void CWorkerGate::Set(State state) {
    m_state = state;
    m_seen.store(state);
}
