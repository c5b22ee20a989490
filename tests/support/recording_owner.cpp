/*
 * Stands in for the engine's window: display calls become events in m_events, and questions are
 * answered from fields or the chooser. Display calls go through Carry, which runs them at once or
 * hands them to m_calls for whichever thread serves the queue. Record then stores the event under
 * m_mutex and wakes the waiting functions. Questions bypass the queue and are answered on the
 * caller's own thread.
 */
#include "recording_owner.h"

#include "transfer/control_ids.h"

CRecordingOwner::CRecordingOwner(Serving serving) : m_serving(serving) {
    // CreatorThread starts no server: its calls stay queued until PumpUntil or ServePendingCalls
    // serves them.
    if (m_serving == Serving::OwnThread) m_server = std::thread([this] { ServeLoop(); });
}

CRecordingOwner::~CRecordingOwner() {
    // The flag is set before the join so that the loop can end. The join must finish before the
    // members go, since the thread uses them, and destroying a joinable std::thread would
    // terminate the program.
    m_bStop = true;
    m_calls.Close();
    if (m_server.joinable()) m_server.join();
}

void CRecordingOwner::ServeLoop() {
    while (!m_bStop) {
        // The wait is bounded so that the loop comes back to look at m_bStop even when no call
        // arrives.
        if (m_calls.WaitForCall(std::chrono::milliseconds(50))) m_calls.ServeAll();
    }
}

void CRecordingOwner::ServePendingCalls() {
    m_calls.ServeAll();
}

void CRecordingOwner::Carry(const std::function<void()>& fn) {
    // Calls from the test's own thread (the engine's user-interface thread) run at once, as a
    // window's do on its own thread.
    if (m_serving == Serving::Inline) {
        fn();
        return;
    }
    m_calls.Call(fn);
}

void CRecordingOwner::Record(OwnerEvent event) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted under the same lock that stores the event, so a test woken by WaitForFinishes
        // also finds the ClockStop in Events.
        if (event.kind == OwnerEvent::ClockStop) ++m_nFinishes;
        m_events.push_back(std::move(event));
    }
    m_cv.notify_all();
}

void CRecordingOwner::SetDlgItemText(int nId, const char* text) {
    std::string copy = text;
    // The lambda refers to locals of this function, so Carry must not return before it has run.
    // The same holds for the other display calls.
    Carry([&] { Record({OwnerEvent::Text, nId, copy, {}}); });
}

std::string CRecordingOwner::GetFilePath() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return strFilePath;
}

int CRecordingOwner::ChooseFile() {
    std::string chosen;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nChooserCalls;
    }
    // Called with the mutex free, because the chooser is the test's code and may call this
    // object's locking methods; std::mutex cannot be locked twice by one thread. With no chooser
    // or an empty answer, strFilePath keeps its value and the result is 0.
    if (chooser) chosen = chooser();
    if (chosen.empty()) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    strFilePath = chosen;
    return 1;
}

void CRecordingOwner::SetProgressRange(int nUpper) {
    Carry([&] { Record({OwnerEvent::Range, nUpper, {}, {}}); });
}

void CRecordingOwner::SetProgressPos(int nPos) {
    Carry([&] { Record({OwnerEvent::Pos, nPos, {}, {}}); });
}

std::string CRecordingOwner::GetSelectedPort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return strPort;
}

int CRecordingOwner::StartElapsedClock() {
    Carry([&] { Record({OwnerEvent::ClockStart, 0, {}, {}}); });
    return 1;
}

void CRecordingOwner::KillElapsedTimer() {
    Carry([&] { Record({OwnerEvent::ClockStop, IDT_ELAPSED, {}, {}}); });
}

void CRecordingOwner::MessageBox(const char* text, const char* detail) {
    // A null detail is stored as an empty string, since std::string cannot be built from a null
    // pointer; text itself must not be null.
    std::string t = text, d = detail != nullptr ? detail : "";
    Carry([&] { Record({OwnerEvent::Box, 0, t, d}); });
}

std::vector<OwnerEvent> CRecordingOwner::Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<std::string> CRecordingOwner::Texts(int nId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& e : m_events)
        if (e.kind == OwnerEvent::Text && e.nId == nId) out.push_back(e.text);
    return out;
}

std::string CRecordingOwner::LastText(int nId) const {
    // Texts takes the mutex itself, so it must not be held here.
    auto texts = Texts(nId);
    return texts.empty() ? std::string() : texts.back();
}

std::vector<std::string> CRecordingOwner::Boxes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& e : m_events)
        if (e.kind == OwnerEvent::Box) out.push_back(e.text);
    return out;
}

int CRecordingOwner::ChooserCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nChooserCalls;
}

bool CRecordingOwner::WaitForFinishes(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The count runs from construction or the last Clear, so if n finishes have already happened
    // this returns at once.
    return m_cv.wait_for(lock, timeout, [&] { return m_nFinishes >= n; });
}

bool CRecordingOwner::WaitForBox(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Searches the whole record, so a box shown before the call counts too; call Clear first to
    // wait for a new one.
    return m_cv.wait_for(lock, timeout, [&] {
        for (const auto& e : m_events)
            if (e.kind == OwnerEvent::Box && e.text == text) return true;
        return false;
    });
}

bool CRecordingOwner::WaitForText(int nId, const std::function<bool(const std::string&)>& pred,
                                  std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // pred runs with m_mutex held, so it must not call Texts, Events or other methods that lock
    // it.
    return m_cv.wait_for(lock, timeout, [&] {
        for (const auto& e : m_events)
            if (e.kind == OwnerEvent::Text && e.nId == nId && pred(e.text)) return true;
        return false;
    });
}

void CRecordingOwner::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
    // Reset together with the events, so the next WaitForFinishes counts from zero again.
    m_nFinishes = 0;
    m_nChooserCalls = 0;
}

bool CRecordingOwner::PumpUntil(const std::function<bool()>& pred,
                                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Serving comes before the test, so pred sees the effect of calls already queued, and even
        // a zero timeout gets one round. No lock is held here, so pred may use the query methods.
        m_calls.ServeAll();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Kept short so that a change in pred that comes without a queued call is still noticed
        // soon.
        m_calls.WaitForCall(std::chrono::milliseconds(1));
    }
}
