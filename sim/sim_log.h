#pragma once
// What crossed the simulated line, as entries, and the two ways the simulator prints them.
//
// Thread safety: none of its own; the simulator keeps its log under its lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim_time.h"

enum class SimDir { HostToIrd, IrdToHost };

// One thing on the line. Times are microseconds since the simulator was constructed.
struct SimLogEntry {
    enum Kind { Code, Header, Packet, Note };
    std::int64_t nTimeUs = 0;
    SimDir dir = SimDir::HostToIrd;
    Kind kind = Code;
    std::uint8_t code = 0;       // Code: the byte as it crossed the line
    std::uint32_t nIndex = 0;    // Packet: the index the receiver asked for
    std::uint32_t nLength = 0;   // Packet: data bytes it carries; Header: the header's data size
    std::uint16_t checksum = 0;  // Packet: the checksum bytes as received
    bool bOk = true;             // Header/Packet: passed the receiver's checks
    std::string strNote;         // Note text; for a bad frame, why it was refused
};
// "hE1" / "rE2" for codes, "hHDR", "hPKT3" for frames ("!" appended when refused), "#text" for
// notes. h = host to receiver, r = receiver to host.
std::string SimLogToken(const SimLogEntry& entry);
// One readable line: time, direction and contents.
std::string SimLogLine(const SimLogEntry& entry);
// value in upper-case hex, zero-padded to width digits.
std::string SimHex(unsigned value, int width);

class CSimLog {
public:
    // Stamps the entry with now and keeps it; the listener, if any, sees it at once.
    void Add(SimLogEntry entry, SimTime now);
    void Note(const std::string& text, SimTime now);
    const std::vector<SimLogEntry>& Entries() const { return m_entries; }
    // The tokens joined by spaces, notes left out; collapseRepeats folds runs of one token.
    std::string Transcript(bool collapseRepeats = false) const;
    void Clear() { m_entries.clear(); }
    void SetListener(std::function<void(const SimLogEntry&)> listener) {
        m_listener = std::move(listener);
    }

private:
    std::vector<SimLogEntry> m_entries;
    std::function<void(const SimLogEntry&)> m_listener;
};
