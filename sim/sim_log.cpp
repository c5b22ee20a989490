/*
 * Keeps the log of the simulated line and turns its entries into text. Add stamps and stores each
 * entry, then shows it to the listener; Note goes through Add as well. SimLogToken gives the short
 * form that Transcript joins, SimLogLine the long one, and both write codes with SimHex.
 */
#include "sim_log.h"

#include <cstdio>

#include "transfer/code_names.h"
#include "transfer/protocol.h"

namespace {

// Beyond this the oldest half of the log goes, so a tool serving for days stays bounded.
constexpr size_t MAX_LOG_ENTRIES = 2'000'000;

}  // namespace

std::string SimHex(unsigned value, int width) {
    // The width is a minimum: 0x1A at width 4 gives "001A", and a longer value keeps its digits,
    // within the 15 characters text can hold.
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", width, value);
    return text;
}

std::string SimLogToken(const SimLogEntry& entry) {
    const char* side = entry.dir == SimDir::HostToIrd ? "h" : "r";
    const char* bad = entry.bOk ? "" : "!";
    switch (entry.kind) {
        case SimLogEntry::Code:
            return side + SimHex(entry.code, 2);
        case SimLogEntry::Header:
            return std::string(side) + "HDR" + bad;
        case SimLogEntry::Packet:
            return std::string(side) + "PKT" + std::to_string(entry.nIndex) + bad;
        case SimLogEntry::Note:
            return "#" + entry.strNote;
    }
    return "?";
}

std::string SimLogLine(const SimLogEntry& entry) {
    char stamp[32];
    // Microseconds become seconds padded to ten characters: 1500000 prints as "  1.500000 ".
    std::snprintf(stamp, sizeof stamp, "%10.6f ", static_cast<double>(entry.nTimeUs) / 1e6);
    std::string line = stamp;
    // The three spaces stand where the arrow would, so notes line up with the other entries.
    if (entry.kind == SimLogEntry::Note) return line + "   " + entry.strNote;
    line += entry.dir == SimDir::HostToIrd ? "<- " : "-> ";
    switch (entry.kind) {
        case SimLogEntry::Code: {
            line += "0x" + SimHex(entry.code, 2);
            // A code sent with bit 0x20 cleared is still the code the host will read.
            const std::uint8_t named =
                entry.dir == SimDir::IrdToHost
                    ? static_cast<std::uint8_t>(entry.code | CMD_RECEIVED_MASK)
                    : entry.code;
            // The name is looked up with the bit restored, while the hex above shows the byte as
            // sent: 0xC2 from the receiver is named as 0xE2. Host codes are looked up unchanged.
            const char* name = CodeName(named);
            line += name != nullptr ? std::string(" ") + name : std::string(" (no code)");
            if (name != nullptr && named != entry.code) line += ", bit 0x20 cleared";
            break;
        }
        case SimLogEntry::Header:
            line += "header, data size " + std::to_string(entry.nLength);
            break;
        case SimLogEntry::Packet:
            line += "packet " + std::to_string(entry.nIndex) + ", " +
                    std::to_string(entry.nLength) + " data bytes, checksum 0x" +
                    SimHex(entry.checksum, 4);
            break;
        case SimLogEntry::Note:
            break;
    }
    if (!entry.bOk) line += " (refused: " + entry.strNote + ")";
    return line;
}

void CSimLog::Add(SimLogEntry entry, SimTime now) {
    entry.nTimeUs = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    // At 2,000,000 entries the oldest 1,000,000 go at once, so the costly shift comes once per
    // million additions. Positions in Entries() move when it happens.
    if (m_entries.size() >= MAX_LOG_ENTRIES)
        m_entries.erase(m_entries.begin(),
                        m_entries.begin() + static_cast<long>(MAX_LOG_ENTRIES / 2));
    m_entries.push_back(std::move(entry));
    // The listener is given a reference into m_entries, good only until the log next changes.
    if (m_listener) m_listener(m_entries.back());
}

void CSimLog::Note(const std::string& text, SimTime now) {
    SimLogEntry e;
    e.kind = SimLogEntry::Note;
    e.strNote = text;
    Add(std::move(e), now);
}

std::string CSimLog::Transcript(bool collapseRepeats) const {
    std::string out;
    std::string last;
    for (const auto& e : m_entries) {
        if (e.kind == SimLogEntry::Note) continue;
        std::string token = SimLogToken(e);
        // Compares with the last token written, so a note between two equal tokens does not split
        // their run: hE1, note, hE1, rE2 gives "hE1 rE2". A refused "hPKT3!" and a good "hPKT3"
        // differ and both stay.
        if (collapseRepeats && token == last) continue;
        if (!out.empty()) out += ' ';
        out += token;
        last = std::move(token);
    }
    return out;
}
