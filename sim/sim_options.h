#pragma once
// How the simulated receiver behaves and what its line does to the bytes: one set of options,
// read in parts by the layers (the receiver model, the line faults, the paced line).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "sim_log.h"
#include "sim_result.h"

// What the hook sees: a code or a frame from the host, and the reply the receiver would give.
struct SimHostEvent {
    SimLogEntry::Kind kind = SimLogEntry::Code;  // Code, Header or Packet
    std::uint8_t code = 0;                       // Code
    std::uint32_t nIndex = 0;                    // Packet
    bool bOk = true;                             // frame passed the checks
    int nSession = 0;
    std::uint32_t nPacketsAccepted = 0;
    std::vector<std::uint8_t> reply;  // what the receiver is about to send (may be empty)
};
// Returns bytes to send instead of the reply (empty: send nothing), or nullopt to keep it.
using SimHook = std::function<std::optional<std::vector<std::uint8_t>>(const SimHostEvent&)>;

// Where the receiver is, as the line faults need to know it.
enum class SimLinePhase {
    Connecting,  // between sessions or before the host's confirmation: left clean, since its
                 // repeats depend on timing and a seed must replay
    Frame,       // the receiver waits for a header or a packet
    Codes,       // the receiver waits for a control code
};

// Defaults: a well-behaved, unpaced receiver on a clean line.
struct SimOptions {
    // ---- the line (CIrdSimulator) ----
    int nBaud = 0;       // line pacing at 8N1 (10 bits a byte); 0 = unpaced
    bool bOnce = false;  // Run/Start: serve one session, then stop
    // Called with each session's result as it ends (simulator thread, lock released).
    std::function<void(const SimSessionResult&)> onSessionEnd;
    // Called with each log entry as it is made, under the lock: print it, call nothing back.
    std::function<void(const SimLogEntry&)> onLog;

    // ---- the receiver (CIrdModel) ----
    int nConnectAfter = 1;                // answer the K-th connect request of a session
    bool bNeverAnswer = false;            // a receiver that is switched off
    int nPowerOnAfterMs = 0;              // deaf until this long after the simulator started
    int nHeaderNacks = 0;                 // refuse the first n headers of a session
    // Take a good header without CMD_HEADER_ACK: answer it with the first data request.
    bool bHeaderAckAsDataReq = false;
    std::set<std::uint32_t> nackPackets;  // refuse these packet indexes once each
    bool bFailTerminate = false;          // end with CMD_TERMINATE_FAIL_REQ
    int nEarlyTerminateAfter = -1;        // terminate instead of the data request after n packets
    int nSilentAfter = -1;                // answer nothing more after n packets
    // Close master and slave after n packets (the host sees a hang-up); the simulator then
    // stops, its link left dangling until it is destroyed.
    int nGoAwayAfter = -1;
    // Restart (a power cycle: the session and its image are lost) after n packets, or after
    // any accepted packet with the probability dRestartRate; deaf for nBootMs afterwards.
    int nRestartAfter = -1;
    double dRestartRate = 0;  // per accepted packet
    int nBootMs = 100;
    // Give up with CMD_TERMINATE_FAIL_REQ after refusing one packet this many times in a row,
    // as a receiver on a hopeless line does. 0 = never.
    int nGiveUpAfterNacks = 0;
    int nSaveDelayMs = 0;  // silence between the final packet's ACK and the terminate
    // From the host's confirmation on, say this code over and over as fast as the line takes
    // it, and nothing else (firmware stuck in a loop). 0 = never.
    std::uint8_t nFloodCode = 0;
    // Bytes sent just before a reply code (e.g. {CMD_DATA_ACK, {0x41}}), every time.
    std::map<std::uint8_t, std::vector<std::uint8_t>> prefixBefore;
    std::set<std::uint8_t> maskedCodes;  // send these codes with bit 0x20 cleared
    bool bMaskAllCodes = false;          // send every code with bit 0x20 cleared
    int nFrameTimeoutMs = 2000;          // an incomplete frame older than this is refused
    double dNackRate = 0;                // refuse a good packet with this probability, per packet
    // Repeat the last request, ACK, NACK or terminate request when the host stays quiet this
    // long (at most 5 times): what recovers a line that loses bytes. 0 = wait for ever.
    int nRepeatAfterMs = 0;
    SimHook hook;  // runs inside the receiver, under the simulator's lock: call nothing back

    // ---- the line's faults (CLineFaults) ----
    // Each session draws from its own generators seeded from nSeed and the session's number,
    // one per kind, so a seed replays the same choices for the same host. Nothing is garbled
    // while connecting (SimLinePhase::Connecting).
    std::uint64_t nSeed = 1;
    double dReplyNoiseRate = 0;  // per reply: an unrecognised byte put before it
    double dDropRate = 0;        // per host byte: lost
    double dCorruptRate = 0;     // per host byte: one bit flipped
    // Per 1024-byte packet (headers alike, by their length): at least one byte lost, or
    // altered, with this probability. Beside the per-byte rates, not instead of them.
    double dPacketDropRate = 0;
    double dPacketCorruptRate = 0;
    // Per receiver byte: turned into another receiver code or an unrecognised byte (even
    // odds), lost, or said twice.
    double dReplyCorruptRate = 0;
    double dReplyDropRate = 0;
    double dReplyDupRate = 0;
    // Per receiver byte: one bit flipped, as noise on a UART line does (0xE8 may arrive as
    // 0xE9). Counted with the bytes turned into others.
    double dReplyFlipRate = 0;
};
