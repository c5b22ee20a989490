#pragma once
// What one session with the simulated receiver came to: how it ended, the image it stored and
// what it counted on the way.

#include <cstdint>
#include <string>
#include <vector>

// How a session ended.
enum class SimOutcome {
    Running,          // not ended yet (only in a live result)
    Success,          // terminate request after the final packet, acknowledged by the host
    EarlyTerminate,   // scripted terminate request before the final packet, acknowledged
    FailedTerminate,  // fail terminate request, acknowledged
    CancelledByHost,  // the host wrote CMD_TERMINATE_ACK out of turn
    HostRestarted,    // the host began calling again in the middle of a session
    WentAway,         // scripted hang-up: master and slave closed
    Restarted,        // the receiver restarted (a power cycle) in the middle of the session
    Pulled,           // a bench's unit was taken off the line in the middle of the session
    Left,             // a bench's unit left the line while a host was only calling it
    Timeout,          // WaitFinished only: nothing ended within the time
};
const char* SimOutcomeText(SimOutcome outcome);

struct SimCounters {
    std::uint32_t nConnectRequests = 0;  // CMD_CONNECT_REQ bytes seen in the session
    std::uint32_t nHeaders = 0;          // header frames received
    std::uint32_t nHeaderNacks = 0;      // CMD_HEADER_NACK sent
    std::uint32_t nPackets = 0;          // packet frames received, good or bad
    std::uint32_t nPacketsAccepted = 0;  // packets acknowledged and stored
    std::uint32_t nNacks = 0;            // CMD_DATA_NACK sent
    std::uint32_t nBadPackets = 0;       // packets that failed the checks
    std::uint32_t nRandomNacks = 0;      // good packets refused by the NACK rate
    std::uint32_t nRepeats = 0;          // replies repeated to a quiet host
    std::uint64_t nBytesIn = 0;          // every byte the receiver heard from the host
    std::uint64_t nBytesOut = 0;         // every byte written to the host
    // Faults the line put in (see CLineFaults), per byte unless said otherwise.
    std::uint32_t nNoiseBytes = 0;       // unrecognised bytes put before replies
    std::uint32_t nDropped = 0;          // host bytes lost
    std::uint32_t nCorrupted = 0;        // host bytes with a bit flipped
    std::uint32_t nReplyCorrupted = 0;   // receiver bytes turned into another byte
    std::uint32_t nReplyDropped = 0;     // receiver bytes lost
    std::uint32_t nReplyDuplicated = 0;  // receiver bytes said twice
    // Frames stored although the line had changed them: the 16-bit sum (or, for the header,
    // no check at all) could not tell. The stored image then differs from what was sent.
    std::uint32_t nUndetected = 0;

    std::uint64_t LineFaults() const {
        return std::uint64_t{nNoiseBytes} + nDropped + nCorrupted + nReplyCorrupted +
               nReplyDropped + nReplyDuplicated;
    }
};

struct SimSessionResult {
    int nSession = 0;  // 1 for the first session
    int nUnit = 0;     // a bench's unit on the line (SimOptions::nUnits), 1 for the first; else 0
    SimOutcome outcome = SimOutcome::Running;
    std::vector<std::uint8_t> image;  // header + the data accepted so far, in order
    std::uint32_t nDataSize = 0;      // data size the header announced
    std::uint32_t nPacketCount = 0;   // packets the header's size makes
    bool bVerified = false;           // whole image, every packet checked, size as the header says
    std::string strVerify;            // why not verified, or "checksum ok"
    SimCounters counters;
};

// Writes bytes to path, replacing it. 1 done, 0 not done.
int WriteSimImage(const std::string& path, const std::vector<std::uint8_t>& image);
