#include "worker_gate.h"

void CWorkerGate::Release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state == State::Quit) return;
        m_state = State::Released;
    }
    m_cv.notify_all();
}

bool CWorkerGate::Rest(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    switch (m_state) {
        case State::Running:
            m_state = State::RestRequested;
            m_cv.notify_all();
            break;
        case State::Released:
            // The worker has not woken yet: it must not start a step when it does.
            m_state = State::AtRest;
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
        m_state = State::Running;
    }
    m_cv.notify_all();
}

void CWorkerGate::Park() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state == State::Quit) return;
        m_state = State::Parked;
    }
    m_cv.notify_all();
}

void CWorkerGate::Quit() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = State::Quit;
    }
    m_cv.notify_all();
}

bool CWorkerGate::Pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        switch (m_state) {
            case State::Running:
                return true;
            case State::Released:
                m_state = State::Running;
                return true;
            case State::RestRequested:
                m_state = State::AtRest;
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
        m_state = State::Parked;
    }
    m_cv.notify_all();
}

CWorkerGate::State CWorkerGate::Current() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}
