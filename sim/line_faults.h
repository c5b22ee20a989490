#pragma once
// The faults of a line that is less than clean, between the pseudo-terminal and the receiver
// model: host bytes lost or with a bit flipped, receiver bytes preceded by noise, turned into
// other bytes, lost or said twice. Each kind draws from its own generator, reseeded for every
// session from the seed and the session's number (SimOptions), and every fault is counted and
// noted in the log.
//
// Thread safety: none; one caller at a time (the simulator, under its lock).

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "sim_log.h"
#include "sim_options.h"
#include "sim_result.h"
#include "sim_time.h"

class CLineFaults {
public:
    explicit CLineFaults(CSimLog* pLog);

    // The rates and the seed; taken at once.
    void SetOptions(const SimOptions& options);
    // Reseeds every generator for session nSession and sets the counts to 0.
    void BeginSession(int nSession);

    // A host byte on its way to the receiver, which is in phase: what arrives (bAltered set
    // when it is not what was sent), or nullopt when it is lost.
    std::optional<std::uint8_t> ToReceiver(std::uint8_t byte, SimLinePhase phase, SimTime now,
                                           bool& bAltered);
    // Every host byte reaches a receiver in phase as it was sent, and ToReceiver would draw
    // nothing for it: the receiver may take such bytes without asking for each.
    bool LeavesHostBytes(SimLinePhase phase) const;
    // One reply of the receiver on its way to the host.
    std::vector<std::uint8_t> ToHost(const std::vector<std::uint8_t>& reply, SimLinePhase phase,
                                     SimTime now);

    // The fault counters of this session (only the line's fields are set).
    const SimCounters& Counts() const { return m_counts; }
    // Adds this session's fault counts to counters.
    void AddCountsTo(SimCounters& counters) const;
    // Bytes a host reads as no code at all: what line noise looks like to it.
    static const std::vector<std::uint8_t>& NoiseBytes();

private:
    static double PerByte(double perPacket);
    std::uint8_t OtherByte(std::uint8_t byte);

    CSimLog* m_pLog;
    SimOptions m_options;
    double m_dFrameDrop = 0;  // the per-packet rates as per-byte rates within frames
    double m_dFrameCorrupt = 0;
    SimCounters m_counts;
    std::mt19937_64 m_rngNoise, m_rngDrop, m_rngCorrupt, m_rngReplyCorrupt, m_rngReplyDrop,
        m_rngReplyDup, m_rngReplyFlip;
};
