#pragma once
// A receiver (IRD) on a pseudo-terminal: it answers the host's byte protocol as a receiver
// would, reassembles the image it is sent and records everything that crossed the line. Tests
// and the quorvel-ird-sim tool point the host's port at SlavePath().
//
// Thread safety: construct, Open and SetOptions on one thread before Start (SetOptions may also
// be called while running; a session takes a copy of the options when it begins). Start runs
// the receiver on a thread of its own; Run runs it on the calling thread until Stop or, with
// SimOptions::bOnce, the end of the first session. Stop, RequestStop, WaitFinished and every
// accessor may be called from any thread at any time, also after Stop: they take the
// simulator's lock and return copies. RequestStop is async-signal-safe. The hook and the
// session-end callback run on the simulator's thread with the lock released; they must not call
// Stop (it joins that thread) but may call the accessors.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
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
    Timeout,          // WaitFinished only: nothing ended within the time
};
const char* SimOutcomeText(SimOutcome outcome);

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

struct SimCounters {
    std::uint32_t nConnectRequests = 0;  // CMD_CONNECT_REQ bytes seen in the session
    std::uint32_t nHeaders = 0;          // header frames received
    std::uint32_t nHeaderNacks = 0;      // CMD_HEADER_NACK sent
    std::uint32_t nPackets = 0;          // packet frames received, good or bad
    std::uint32_t nPacketsAccepted = 0;  // packets acknowledged and stored
    std::uint32_t nNacks = 0;            // CMD_DATA_NACK sent
    std::uint32_t nBadPackets = 0;       // packets that failed the checks
    std::uint32_t nRandomNacks = 0;      // good packets refused by the NACK rate
    std::uint32_t nNoiseBytes = 0;       // unrecognised bytes put before replies
    std::uint32_t nDropped = 0;          // host bytes lost on purpose
    std::uint32_t nRepeats = 0;          // replies repeated to a quiet host
    std::uint64_t nBytesIn = 0;          // every byte read from the host
    std::uint64_t nBytesOut = 0;         // every byte written to the host
};

struct SimSessionResult {
    int nSession = 0;  // 1 for the first session
    SimOutcome outcome = SimOutcome::Running;
    std::vector<std::uint8_t> image;  // header + the data accepted so far, in order
    std::uint32_t nDataSize = 0;      // data size the header announced
    std::uint32_t nPacketCount = 0;   // packets the header's size makes
    bool bVerified = false;           // whole image, every packet checked, size as the header says
    std::string strVerify;            // why not verified, or "checksum ok"
    SimCounters counters;
};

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

// The receiver's behaviour. Defaults: a well-behaved, unpaced receiver.
struct SimOptions {
    int nBaud = 0;                        // line pacing at 8N1 (10 bits a byte); 0 = unpaced
    int nConnectAfter = 1;                // answer the K-th connect request of a session
    bool bNeverAnswer = false;            // a receiver that is switched off
    int nHeaderNacks = 0;                 // refuse the first n headers of a session
    std::set<std::uint32_t> nackPackets;  // refuse these packet indexes once each
    bool bFailTerminate = false;          // end with CMD_TERMINATE_FAIL_REQ
    int nEarlyTerminateAfter = -1;        // terminate instead of the data request after n packets
    int nSilentAfter = -1;                // answer nothing more after n packets
    // Close master and slave after n packets (the host sees a hang-up); the simulator then
    // stops, its link left dangling until it is destroyed.
    int nGoAwayAfter = -1;
    int nSaveDelayMs = 0;  // silence between the final packet's ACK and the terminate
    // Bytes sent just before a reply code (e.g. {CMD_DATA_ACK, {0x41}}), every time.
    std::map<std::uint8_t, std::vector<std::uint8_t>> prefixBefore;
    std::set<std::uint8_t> maskedCodes;  // send these codes with bit 0x20 cleared
    bool bMaskAllCodes = false;          // send every code with bit 0x20 cleared
    int nFrameTimeoutMs = 2000;          // an incomplete frame older than this is refused
    // A line that is less than clean. Each session draws from its own generators seeded with
    // nSeed + session - 1, one per kind, so a seed replays the same choices for the same host.
    double dNackRate = 0;        // refuse a good packet with this probability
    double dReplyNoiseRate = 0;  // put an unrecognised byte before a reply with this probability
    double dDropRate = 0;        // lose a host byte with this probability (not while connecting)
    std::uint64_t nSeed = 1;
    // Repeat the last ACK, NACK or terminate request when the host stays quiet this long (at
    // most 5 times): what recovers a line that loses bytes. 0 = wait for ever.
    int nRepeatAfterMs = 0;
    bool bOnce = false;  // Run/Start: serve one session, then stop
    SimHook hook;
    // Called with each session's result as it ends (simulator thread, lock released).
    std::function<void(const SimSessionResult&)> onSessionEnd;
    // Called with each log entry as it is made, under the lock: print it, call nothing back.
    std::function<void(const SimLogEntry&)> onLog;
};

class CIrdSimulator {
public:
    CIrdSimulator();
    ~CIrdSimulator();  // stops the thread, closes the pty, removes the link
    CIrdSimulator(const CIrdSimulator&) = delete;
    CIrdSimulator& operator=(const CIrdSimulator&) = delete;

    // Opens the pseudo-terminal (slave raw at once, held open by the simulator) and, when
    // linkPath is given, points a symbolic link there at the slave. 1 done, 0 not done.
    int Open(const std::string& linkPath = "");
    const std::string& SlavePath() const { return m_strSlavePath; }
    const std::string& LinkPath() const { return m_strLinkPath; }
    const std::string& LastError() const { return m_strError; }

    void SetOptions(const SimOptions& options);

    int Start();         // 1 when the thread runs (opens the pty first if Open was not called)
    void Run();          // serves on the calling thread; returns after Stop/RequestStop (or bOnce)
    void Stop();         // ends and joins the thread; safe to call twice
    void RequestStop();  // asks the loop to end; async-signal-safe, does not wait
    // Takes bytes as if the host had just written them and handles them on the calling thread,
    // replies and all, with no line time between them. Only for a simulator that is open and not
    // started: the frame parser's fuzz target, which needs every byte handled when it returns.
    void Feed(const std::uint8_t* bytes, std::size_t count);

    // Waits until nSession sessions have ended; their outcome, or Timeout.
    SimOutcome WaitFinished(std::chrono::milliseconds timeout, int nSession = 1);
    int SessionsFinished() const;
    // The result of session n (1-based; 0 = the latest ended), nullopt if it has not ended.
    std::optional<SimSessionResult> Result(int nSession = 0) const;
    // The session in progress (or the last one ended), image included.
    SimSessionResult Current() const;

    std::vector<SimLogEntry> Log() const;
    // The log's tokens joined by spaces; collapseRepeats folds runs of one token into one.
    std::string Transcript(bool collapseRepeats = false) const;
    void ClearLog();

    // Writes the latest ended session's image (header + data) to a file. 1 done, 0 not done.
    int WriteImage(const std::string& path, int nSession = 0) const;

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
        Gone
    };

    void Loop();
    void ClosePty();
    void ReadInput();
    void ProcessDue();
    void OnByte(std::uint8_t byte);
    void OnCode(std::uint8_t code);
    void OnHeader();
    void OnPacket();
    void OnFrameTimeout();
    void AfterHeaderTransferAck();
    void AfterDataTransferAck();
    void NextAfterPackets();
    void Reply(SimLogEntry::Kind kind, std::uint8_t hostCode, std::uint32_t index, bool ok,
               std::vector<std::uint8_t> bytes);
    void SendBytes(const std::vector<std::uint8_t>& bytes);
    void AdoptState(const std::vector<std::uint8_t>& sent);
    void BeginSession();
    void EndSession(SimOutcome outcome);
    void GoAway();
    void AddLog(SimLogEntry entry);
    void AddNote(const std::string& text);
    bool StrayConnect(std::uint8_t code);
    std::uint8_t OnWire(std::uint8_t code) const;
    std::vector<std::uint8_t> WithNoise(std::vector<std::uint8_t> wire);
    void RepeatReply();
    static bool Chance(std::mt19937_64& rng, double rate);
    std::int64_t NowUs() const;
    SimSessionResult BuildResult(SimOutcome outcome) const;

    std::chrono::steady_clock::time_point m_epoch;
    std::chrono::nanoseconds m_byteTime{0};

    int m_master = -1;
    int m_slaveHold = -1;
    int m_wake[2] = {-1, -1};
    std::string m_strSlavePath;
    std::string m_strLinkPath;
    std::string m_strError;

    std::thread m_thread;
    std::atomic<bool> m_bStop{false};

    mutable std::mutex m_mutex;
    std::condition_variable m_cvEnded;
    SimOptions m_options;  // under m_mutex
    std::vector<SimLogEntry> m_log;
    std::vector<SimOutcome> m_outcomes;               // every ended session
    std::vector<SimSessionResult> m_results;          // the latest few, images included
    std::unique_lock<std::mutex>* m_pLock = nullptr;  // the simulator thread's hold

    // Simulator-thread state; m_session*, m_image and m_counters are read under m_mutex.
    SimOptions m_run;  // the running session's copy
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
    int m_nStrays = 0;  // consecutive stray connect requests
    std::vector<std::uint8_t> m_frame;
    std::vector<std::uint8_t> m_pendingPacket;
    std::chrono::steady_clock::time_point m_frameLastByte;
    std::chrono::steady_clock::time_point m_saveDue;
    std::chrono::steady_clock::time_point m_rxFree;  // line time of the last byte received
    std::chrono::steady_clock::time_point m_txFree;  // line time of the last byte sent
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::uint8_t byte;
    };
    std::mt19937_64 m_rngNack, m_rngNoise, m_rngDrop;
    std::chrono::steady_clock::time_point m_lastActivity;  // last byte either way
    int m_nRepeatsLeft = 0;
    std::vector<Pending> m_rx;  // read from the master, processed when the line delivers them
    size_t m_rxHead = 0;
};
