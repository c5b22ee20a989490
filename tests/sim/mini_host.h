#pragma once
// The host's side for the simulator's tests: an end of the line (the pseudo-terminal's slave,
// or the receiver core with a clock the test steps) and a well-behaved host in a few lines
// that plays a whole session over either.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_core.h"

using Bytes = std::vector<std::uint8_t>;

inline constexpr auto WAIT = std::chrono::seconds(5);
// Two full packets and a final one of 500 bytes.
inline constexpr std::uint32_t THREE_PACKETS = 2 * 1021 + 500;

Bytes ImageOf(const Bytes& header, const Bytes& data);

// Where the host writes and reads, with the clock its waits are measured on.
class IHostEnd {
public:
    virtual ~IHostEnd() = default;
    virtual void Send(const Bytes& bytes) = 0;
    void Send(std::uint8_t code) { Send(Bytes{code}); }
    // One byte within the timeout, -1 when none came.
    virtual int Read(std::chrono::milliseconds timeout = WAIT) = 0;
    virtual std::chrono::nanoseconds Now() const = 0;
};

// The slave of a pseudo-terminal opened by name and set raw, as the link does.
class CRawHost : public IHostEnd {
public:
    explicit CRawHost(const std::string& path);
    ~CRawHost() override;
    CRawHost(const CRawHost&) = delete;
    CRawHost& operator=(const CRawHost&) = delete;

    bool Ok() const { return m_fd >= 0; }
    using IHostEnd::Send;
    void Send(const Bytes& bytes) override;
    int Read(std::chrono::milliseconds timeout = WAIT) override;
    std::chrono::nanoseconds Now() const override;
    // True when the far end has gone (POLLHUP) within the timeout.
    bool HungUp(std::chrono::milliseconds timeout);

private:
    int m_fd = -1;
};

// The receiver core on a line with no time of its own: what the host writes reaches it at
// once, and a read that finds nothing lets the clock run to the core's next deadline or to the
// end of the wait. Offers the simulator's accessors too, so a test reads as it would on a pty.
class CCoreRig : public IHostEnd {
public:
    CSimCore core;
    // 0: the host's bytes reach the core one by one, as through a paced line; else in runs of
    // at most this many, as the simulator hands the core what it read from an unpaced pty.
    std::size_t nRun = 0;
    std::size_t nHearCalls = 0;  // calls of the core's Hear so far

    void SetOptions(const SimOptions& options) { core.SetOptions(options); }
    using IHostEnd::Send;
    void Send(const Bytes& bytes) override;
    int Read(std::chrono::milliseconds timeout = WAIT) override;
    std::chrono::nanoseconds Now() const override { return m_now; }
    // Lets time pass with the host silent.
    void Wait(std::chrono::milliseconds span);

    // As CIrdSimulator's, but nothing is waited for: the core has done what it will.
    SimOutcome WaitFinished(std::chrono::milliseconds timeout, int nSession = 1);
    int SessionsFinished() const { return static_cast<int>(core.Outcomes().size()); }
    std::optional<SimSessionResult> Result(int nSession = 0) const { return core.Result(nSession); }
    SimSessionResult Current() const { return core.Current(); }
    std::vector<SimLogEntry> Log() const { return core.Log().Entries(); }
    std::string Transcript(bool collapseRepeats = false) const {
        return core.Log().Transcript(collapseRepeats);
    }

private:
    void Collect();

    SimTime m_now{0};
    std::deque<std::uint8_t> m_pending;  // bytes the host has not read yet
};

enum class Fault { None, Checksum, Payload, Mark, Fill };

// A well-behaved host: answers whatever the receiver says, keeps its packet index by the
// step-back rule, and spoils chosen packets on their first sending.
struct CMiniHost {
    Bytes header;
    Bytes data;
    std::map<std::uint32_t, Fault> faults;
    std::string received;  // codes the receiver sent, "E2 E3 ..."
    bool bEnded = false;

    void Use(std::uint32_t size, std::uint32_t magic = 0x04212500, std::uint32_t seed = 1);
    Bytes Packet(std::uint32_t index);
    // Plays until the terminate is answered, or, with until, until it says the receiver is
    // done (a lossy line may lose the answer and hear the terminate request again).
    void Play(IHostEnd& host, std::chrono::milliseconds limit = WAIT,
              const std::function<bool()>& until = nullptr);
};
