/*
 * Joins the receiver model to the line faults. Host bytes pass through the faults into the model;
 * AfterModel then collects what the model produced, finished sessions first and replies second,
 * and passes the replies through the faults into m_wire. Callers drain m_wire and the ended
 * sessions with the Take calls.
 */
#include "sim_core.h"

#include <algorithm>
#include <utility>

namespace {

// Results kept with their images; older sessions keep only their outcome.
constexpr size_t KEPT_RESULTS = 8;

}  // namespace

CSimCore::CSimCore() {
    SetOptions(SimOptions{});
}

void CSimCore::SetOptions(const SimOptions& options) {
    m_options = options;
    m_model.SetOptions(options);
    m_log.SetListener(options.onLog);
    // During a session the faults keep the options they began with; AfterModel hands them
    // m_options when a session ends or a new one is noticed.
    if (!m_model.InSession()) m_faults.SetOptions(options);
}

void CSimCore::Hear(std::uint8_t byte, SimTime now) {
    if (m_model.HungUp()) return;
    bool altered = false;
    const auto heard = m_faults.ToReceiver(byte, m_model.Phase(), now, altered);
    // A byte the line lost never reaches the model, but its output is still collected below.
    if (heard) m_model.Receive(*heard, now, altered);
    AfterModel(now);
}

std::size_t CSimCore::Hear(const std::uint8_t* bytes, std::size_t count, SimTime now) {
    if (count == 0) return 0;
    if (!m_model.HungUp() && m_faults.LeavesHostBytes(m_model.Phase())) {
        const std::size_t run = std::min(count, m_model.FrameRoom());
        if (run > 0) {
            m_model.ReceiveFrameBytes(bytes, run, now);
            AfterModel(now);
            return run;
        }
    }
    // Also taken when the frame has no room for a run; the caller calls again with the rest.
    Hear(bytes[0], now);
    return 1;
}

void CSimCore::Advance(SimTime now) {
    if (m_model.HungUp()) return;
    m_model.Advance(now);
    AfterModel(now);
}

void CSimCore::AfterModel(SimTime now) {
    for (SimSessionResult& r : m_model.TakeEnded()) {
        m_faults.AddCountsTo(r.counters);
        // Between sessions the line is clean, and the next one starts from its own seed.
        m_faults.SetOptions(m_options);
        m_faults.BeginSession(r.nSession + 1);
        m_nFaultSession = r.nSession + 1;
        m_outcomes.push_back(r.outcome);
        m_results.push_back(r);
        // With 8 kept, a ninth result pushes out the oldest, while m_outcomes keeps its entry.
        if (m_results.size() > KEPT_RESULTS) m_results.erase(m_results.begin());
        // Moved last, since the lines above still read and copy r.
        m_newlyEnded.push_back(std::move(r));
    }
    // Catches a session whose number was not prepared above, such as the first, as m_nFaultSession
    // starts at 0. It comes before the replies so that they draw from the right session's
    // generators.
    if (m_model.InSession() && m_model.Session() != m_nFaultSession) {
        m_faults.SetOptions(m_options);
        m_faults.BeginSession(m_model.Session());
        m_nFaultSession = m_model.Session();
    }
    for (const auto& reply : m_model.TakeReplies()) {
        const auto wire = m_faults.ToHost(reply, m_model.Phase(), now);
        m_wire.insert(m_wire.end(), wire.begin(), wire.end());
    }
}

std::vector<std::uint8_t> CSimCore::TakeWire() {
    return std::exchange(m_wire, {});
}

std::vector<SimSessionResult> CSimCore::TakeEnded() {
    return std::exchange(m_newlyEnded, {});
}

std::optional<SimSessionResult> CSimCore::Result(int nSession) const {
    if (m_results.empty()) return std::nullopt;
    if (nSession <= 0) return m_results.back();
    for (const auto& r : m_results)
        if (r.nSession == nSession) return r;
    return std::nullopt;
}

SimSessionResult CSimCore::Current() const {
    if (!m_model.InSession() && !m_results.empty()) return m_results.back();
    SimSessionResult r = m_model.Current();
    // Ended results had their fault counts added in AfterModel; only this live copy still needs
    // them.
    m_faults.AddCountsTo(r.counters);
    return r;
}
