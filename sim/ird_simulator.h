#pragma once
// A receiver (IRD) on a pseudo-terminal: it answers the host's byte protocol as a receiver
// would, reassembles the image it is sent and records everything that crossed the line. Tests
// and the quorvel-ird-sim tool point the host's port at SlavePath().
//
// It is the receiver with its line's faults and its log (CSimCore: CIrdModel, CLineFaults,
// CSimLog) driven from a pseudo-terminal (CPtyEnd) through the line's timing (CPacedLine).
//
// Thread safety: construct, Open and SetOptions on one thread before Start (SetOptions may also
// be called while running; a session takes a copy of the options when it begins). Start runs
// the receiver on a thread of its own; Run runs it on the calling thread until Stop or, with
// SimOptions::bOnce, the end of the first session. Stop, RequestStop, WaitFinished and every
// accessor may be called from any thread at any time, also after Stop: they take the
// simulator's lock and return copies. RequestStop is async-signal-safe. The session-end
// callback runs on the simulator's thread with the lock released; it must not call Stop (it
// joins that thread) but may call the accessors. The hook runs inside the receiver, under the
// lock: it must not call the simulator.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "paced_line.h"
#include "pty_end.h"
#include "sim_core.h"
#include "sim_log.h"
#include "sim_options.h"
#include "sim_result.h"

class CIrdSimulator {
public:
    CIrdSimulator();
    ~CIrdSimulator();  // stops the thread, closes the pty, removes the link
    CIrdSimulator(const CIrdSimulator&) = delete;
    CIrdSimulator& operator=(const CIrdSimulator&) = delete;

    // Opens the pseudo-terminal (slave raw at once, held open by the simulator) and, when
    // linkPath is given, points a symbolic link there at the slave. 1 done, 0 not done.
    int Open(const std::string& linkPath = "");
    const std::string& SlavePath() const { return m_pty.SlavePath(); }
    const std::string& LinkPath() const { return m_pty.LinkPath(); }
    const std::string& LastError() const { return m_pty.LastError(); }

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
    // A bench's unit on the line (SimOptions::nUnits), past the last once it left.
    int Unit() const;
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
    using Lock = std::unique_lock<std::mutex>;
    void Loop();
    // Handles what the line has for the receiver and for the host by now.
    void Pump(SimTime now);
    void SendDue(SimTime now);
    SimTime Now() const;

    std::chrono::steady_clock::time_point m_epoch;
    CPtyEnd m_pty;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};

    mutable std::mutex m_mutex;  // guards everything below
    std::condition_variable m_cvEnded;
    CSimCore m_core;
    CPacedLine m_line;
};
