#pragma once
// The receiver (IRD) itself, apart from any line: bytes from the host go in, the replies it
// would send come out. It keeps the session, reassembles and checks the image, counts, and
// writes what it hears and decides into a log. It reads no clock (every call is given the
// time), does no I/O and takes no lock: a test drives it byte by byte with a clock of its
// own, and the simulator drives it from a pseudo-terminal under its lock.
//
// Thread safety: none; one caller at a time. The hook runs inside Receive or Advance.

#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "sim_log.h"
#include "sim_options.h"
#include "sim_result.h"
#include "sim_time.h"

class CIrdModel {
public:
    // Entries go into log, which must outlive the model.
    explicit CIrdModel(CSimLog* pLog);

    // Taken when the next session begins (the one running keeps its copy), and at once for the
    // power-on delay.
    void SetOptions(const SimOptions& options);

    // One byte from the host, as the line delivered it at now. bAltered says the line changed
    // it on the way: used only to count what the receiver's checks missed, never to decide.
    void Receive(std::uint8_t byte, SimTime now, bool bAltered = false);
    // How many of the host's next bytes would only be stored in the frame being received
    // (neither its first byte nor the one that completes it); 0 when the next byte needs
    // Receive. ReceiveFrameBytes takes that many at once, as as many calls of Receive would,
    // bytes the line left as they were.
    std::size_t FrameRoom() const;
    void ReceiveFrameBytes(const std::uint8_t* bytes, std::size_t count, SimTime now);
    // Lets time pass: the end of saving, an incomplete frame's timeout, a repeated reply.
    void Advance(SimTime now);
    // When Advance has something to do next, or SimTime::max().
    SimTime NextDeadline() const;

    // The replies decided since the last call, each the bytes of one reply, in order.
    std::vector<std::vector<std::uint8_t>> TakeReplies();
    // A reply byte left for the host at now (after the line's faults): logged and counted.
    void Sent(std::uint8_t byte, SimTime now);
    // Sessions that ended since the last call, oldest first.
    std::vector<SimSessionResult> TakeEnded();

    // The session in progress (or the last one, when none runs), image included.
    SimSessionResult Current() const;
    int Session() const { return m_nSession; }
    bool InSession() const { return m_bInSession; }
    SimLinePhase Phase() const;
    // The receiver hung up (nGoAwayAfter): the line should close.
    bool HungUp() const { return m_state == RxState::Gone; }

private:
    enum class RxState {
        Idle,
        WaitReAck,
        WaitHeader,
        WaitHeaderTAck,
        WaitPacket,
        WaitDataTAck,
        Saving,
        WaitTermAck,
        Silent,
        Flooding,
        Gone
    };

    void OnCode(std::uint8_t code);
    void OnHeader();
    void OnPacket();
    void OnFrameTimeout();
    void AfterHeaderTransferAck();
    void AfterDataTransferAck();
    void NextAfterPackets();
    void Reply(SimLogEntry::Kind kind, std::uint8_t hostCode, std::uint32_t index, bool ok,
               const std::vector<std::uint8_t>& codes);
    void Say(std::vector<std::uint8_t> wire);
    void AdoptState(const std::vector<std::uint8_t>& sent);
    void BeginSession();
    void EndSession(SimOutcome outcome);
    void Restart();
    void Note(const std::string& text);
    bool StrayConnect(std::uint8_t code);
    bool Deaf() const;
    bool Repeating() const;
    void RepeatReply();
    std::uint8_t OnWire(std::uint8_t code) const;
    SimSessionResult BuildResult(SimOutcome outcome) const;

    CSimLog* m_pLog;
    SimTime m_now{0};
    SimOptions m_options;  // for the next session
    SimOptions m_run;      // the running session's copy
    RxState m_state = RxState::Idle;
    bool m_bInSession = false;
    int m_nSession = 0;
    SimCounters m_counters;
    std::vector<std::uint8_t> m_header;
    std::vector<std::uint8_t> m_data;
    bool m_bHeaderOk = false;
    std::uint32_t m_nDataSize = 0;
    std::uint32_t m_nLastPacket = 0;
    std::uint32_t m_nNextIndex = 0;  // packet the receiver asks for next
    bool m_bAllDone = false;         // final packet stored
    bool m_bPendingOk = false;       // last packet frame passed the checks
    bool m_bAccepted = false;        // last frame was acknowledged
    bool m_bBadStored = false;       // a packet that failed the checks was acknowledged anyway
    bool m_bTerminateFail = false;
    bool m_bTerminateEarly = false;
    std::set<std::uint32_t> m_nacked;
    int m_nHeaderNacksLeft = 0;
    int m_nNacksInARow = 0;  // refusals of the packet now asked for
    int m_nStrays = 0;       // consecutive stray connect requests
    std::vector<std::uint8_t> m_frame;
    int m_nFrameAltered = 0;  // bytes of m_frame the line changed
    std::vector<std::uint8_t> m_pendingPacket;
    int m_nPendingAltered = 0;
    int m_nHeaderAltered = 0;
    SimTime m_frameLastByte{0};
    SimTime m_saveDue{0};
    SimTime m_lastActivity{0};  // last byte either way
    SimTime m_deafUntil{0};     // booting after a restart
    int m_nRepeatsLeft = 0;
    SimTime m_nextFlood{0};  // Flooding: when the next code is due
    std::mt19937_64 m_rngNack, m_rngRestart;
    std::vector<std::vector<std::uint8_t>> m_replies;
    std::vector<SimSessionResult> m_ended;
};
