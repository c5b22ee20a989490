#pragma once
// The simulated receiver with its line's faults and its log: host bytes in, the bytes the host
// will read out, and the sessions' results. No I/O, no clock of its own (every call is given
// the time), no lock: the simulator drives it from a pseudo-terminal under its lock, and a
// test drives it byte by byte with a clock it steps by hand.
//
// Thread safety: none; one caller at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ird_model.h"
#include "line_faults.h"
#include "sim_log.h"
#include "sim_options.h"
#include "sim_result.h"
#include "sim_time.h"

class CSimCore {
public:
    CSimCore();
    CSimCore(const CSimCore&) = delete;
    CSimCore& operator=(const CSimCore&) = delete;

    // The receiver's and the faults' options; a session takes them when it begins.
    void SetOptions(const SimOptions& options);
    const SimOptions& Options() const { return m_options; }

    // A byte the host wrote, reaching the line at now.
    void Hear(std::uint8_t byte, SimTime now);
    // The first of count bytes, or more of them at once where the receiver would only store
    // them in its frame and the line changes none: the same as that many calls of Hear.
    // Returns how many were taken (at least 1 when count is).
    std::size_t Hear(const std::uint8_t* bytes, std::size_t count, SimTime now);
    // Lets time pass (see CIrdModel::Advance).
    void Advance(SimTime now);
    SimTime NextDeadline() const { return m_model.NextDeadline(); }
    // The bytes for the host decided since the last call, faults applied, in order.
    std::vector<std::uint8_t> TakeWire();
    // A byte of TakeWire's has left for the host at now.
    void Sent(std::uint8_t byte, SimTime now) { m_model.Sent(byte, now); }
    // The receiver hung up (nGoAwayAfter).
    bool HungUp() const { return m_model.HungUp(); }
    int Unit() const { return m_model.Unit(); }

    // Sessions ended since the last call, faults counted in.
    std::vector<SimSessionResult> TakeEnded();
    // Every ended session's outcome, in order.
    const std::vector<SimOutcome>& Outcomes() const { return m_outcomes; }
    // Session n (1-based; 0 = the latest ended) if its result is still kept.
    std::optional<SimSessionResult> Result(int nSession = 0) const;
    // The session in progress, or the last ended when none runs.
    SimSessionResult Current() const;
    CSimLog& Log() { return m_log; }
    const CSimLog& Log() const { return m_log; }

private:
    void AfterModel(SimTime now);

    SimOptions m_options;
    CSimLog m_log;
    CIrdModel m_model{&m_log};
    CLineFaults m_faults{&m_log};
    int m_nFaultSession = 0;  // the session the faults are seeded for
    std::vector<std::uint8_t> m_wire;
    std::vector<SimSessionResult> m_newlyEnded;
    std::vector<SimOutcome> m_outcomes;
    std::vector<SimSessionResult> m_results;  // the latest few, images included
};
