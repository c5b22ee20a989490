#include "ird_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Results kept with their images; older sessions keep only their outcome.
constexpr size_t KEPT_RESULTS = 8;
// The loop looks at the stop flag at least this often even when nothing is due.
constexpr auto IDLE_WAKE = std::chrono::milliseconds(200);
// Most bytes taken from the pseudo-terminal at once, unpaced.
constexpr size_t READ_CHUNK = 4096;

}  // namespace

CIrdSimulator::CIrdSimulator() : m_epoch(std::chrono::steady_clock::now()) {
    if (pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) m_wake[0] = m_wake[1] = -1;
}

CIrdSimulator::~CIrdSimulator() {
    Stop();
    for (int fd : m_wake)
        if (fd >= 0) close(fd);
}

int CIrdSimulator::Open(const std::string& linkPath) {
    return m_pty.Open(linkPath);
}

SimTime CIrdSimulator::Now() const {
    return std::chrono::steady_clock::now() - m_epoch;
}

void CIrdSimulator::SetOptions(const SimOptions& options) {
    std::lock_guard lock(m_mutex);
    m_options = options;
    m_model.SetOptions(options);
}

void CIrdSimulator::TakeOptions() {
    m_model.SetOptions(m_options);
    m_faults.SetOptions(m_options);
    m_line.SetBaud(m_options.nBaud);
    m_log.SetListener(m_options.onLog);
}

int CIrdSimulator::Start() {
    if (m_thread.joinable()) return 1;
    if (!m_pty.IsOpen() && !Open()) return 0;
    m_bStop = false;
    m_thread = std::thread([this] { Loop(); });
    return 1;
}

void CIrdSimulator::Run() {
    if (!m_pty.IsOpen() && !Open()) return;
    m_bStop = false;
    Loop();
}

void CIrdSimulator::RequestStop() {
    m_bStop = true;
    if (m_wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(m_wake[1], &byte, 1);
    }
}

void CIrdSimulator::Stop() {
    RequestStop();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void CIrdSimulator::Feed(const std::uint8_t* bytes, std::size_t count) {
    std::vector<SimSessionResult> ended;
    std::lock_guard lock(m_mutex);
    TakeOptions();
    m_line.SetBaud(0);
    const SimTime now = Now();
    m_line.Arrived(bytes, count, now);
    Pump(now, ended);
}

SimOutcome CIrdSimulator::WaitFinished(std::chrono::milliseconds timeout, int nSession) {
    Lock lock(m_mutex);
    if (nSession < 1) nSession = 1;
    const auto n = static_cast<size_t>(nSession);
    if (!m_cvEnded.wait_for(lock, timeout, [&] { return m_outcomes.size() >= n; }))
        return SimOutcome::Timeout;
    return m_outcomes[n - 1];
}

int CIrdSimulator::SessionsFinished() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_outcomes.size());
}

std::optional<SimSessionResult> CIrdSimulator::Result(int nSession) const {
    std::lock_guard lock(m_mutex);
    if (m_results.empty()) return std::nullopt;
    if (nSession <= 0) return m_results.back();
    for (const auto& r : m_results)
        if (r.nSession == nSession) return r;
    return std::nullopt;
}

SimSessionResult CIrdSimulator::Current() const {
    std::lock_guard lock(m_mutex);
    if (!m_model.InSession() && !m_results.empty()) return m_results.back();
    SimSessionResult r = m_model.Current();
    m_faults.AddCountsTo(r.counters);
    return r;
}

std::vector<SimLogEntry> CIrdSimulator::Log() const {
    std::lock_guard lock(m_mutex);
    return m_log.Entries();
}

std::string CIrdSimulator::Transcript(bool collapseRepeats) const {
    std::lock_guard lock(m_mutex);
    return m_log.Transcript(collapseRepeats);
}

void CIrdSimulator::ClearLog() {
    std::lock_guard lock(m_mutex);
    m_log.Clear();
}

int CIrdSimulator::WriteImage(const std::string& path, int nSession) const {
    const auto result = Result(nSession);
    if (!result) return 0;
    return WriteSimImage(path, result->image);
}

// ---- simulator thread ---------------------------------------------------------------------

void CIrdSimulator::Loop() {
    Lock lock(m_mutex);
    TakeOptions();
    while (!m_bStop && m_pty.IsOpen() && !m_model.HungUp()) {
        if (m_options.bOnce && !m_outcomes.empty()) break;
        const SimTime now = Now();
        SimTime wakeAt = now + IDLE_WAKE;
        wakeAt = std::min({wakeAt, m_line.NextDue(), m_model.NextDeadline()});
        // Paced, the simulated UART takes no more from the pty than its FIFO would hold.
        const bool room = m_line.Room(now) > 0;
        if (!room) wakeAt = std::min(wakeAt, m_line.RoomAt());
        // ppoll's nanoseconds, not poll's milliseconds: a paced reply rounded up to the next
        // millisecond would cost the line about 1 % of its time.
        const auto wait = std::max(SimTime(0), wakeAt - now);
        const timespec waitTs{static_cast<time_t>(wait.count() / 1'000'000'000),
                              static_cast<long>(wait.count() % 1'000'000'000)};
        pollfd fds[2] = {{m_pty.Fd(), static_cast<short>(room ? POLLIN : 0), 0},
                         {m_wake[0], POLLIN, 0}};
        lock.unlock();
        const int rc = ppoll(fds, m_wake[0] >= 0 ? 2 : 1, &waitTs, nullptr);
        const int pollErrno = errno;
        lock.lock();
        if (rc < 0 && pollErrno != EINTR) break;
        if (rc > 0 && (fds[1].revents & POLLIN)) {
            char drain[64];
            while (read(m_wake[0], drain, sizeof drain) > 0) {
            }
        }
        const SimTime readAt = Now();
        if (rc > 0 && (fds[0].revents & POLLIN)) {
            std::uint8_t buf[READ_CHUNK];
            const size_t n = m_pty.Read(buf, std::min(READ_CHUNK, m_line.Room(readAt)));
            m_line.Arrived(buf, n, readAt);
        }
        if (rc > 0 && (fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN)) {
            // Cannot happen while the slave is held; do not spin on it if it does.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lock.lock();
        }
        std::vector<SimSessionResult> ended;
        Pump(Now(), ended);
        if (m_options.onSessionEnd && !ended.empty()) {
            const auto callback = m_options.onSessionEnd;
            lock.unlock();
            for (const auto& r : ended) callback(r);
            lock.lock();
        }
    }
}

void CIrdSimulator::Pump(SimTime now, std::vector<SimSessionResult>& ended) {
    SendDue(now);
    std::uint8_t byte = 0;
    while (!m_model.HungUp() && m_line.Deliver(now, byte)) {
        HearByte(byte, now, ended);
        SendDue(now);
    }
    if (m_model.HungUp()) return;
    m_model.Advance(now);
    AfterModel(now, ended);
    SendDue(now);
}

void CIrdSimulator::HearByte(std::uint8_t byte, SimTime now, std::vector<SimSessionResult>& ended) {
    bool altered = false;
    const auto heard = m_faults.ToReceiver(byte, m_model.Phase(), now, altered);
    if (heard) m_model.Receive(*heard, now, altered);
    AfterModel(now, ended);
}

void CIrdSimulator::AfterModel(SimTime now, std::vector<SimSessionResult>& ended) {
    for (SimSessionResult& r : m_model.TakeEnded()) {
        m_faults.AddCountsTo(r.counters);
        m_faults.BeginSession(r.nSession + 1);
        m_nFaultSession = r.nSession + 1;
        m_outcomes.push_back(r.outcome);
        m_results.push_back(r);
        if (m_results.size() > KEPT_RESULTS) m_results.erase(m_results.begin());
        ended.push_back(std::move(r));
        m_cvEnded.notify_all();
    }
    if (m_model.InSession() && m_model.Session() != m_nFaultSession) {
        // A session takes the options as they are when it begins.
        m_faults.SetOptions(m_options);
        m_line.SetBaud(m_options.nBaud);
        m_faults.BeginSession(m_model.Session());
        m_nFaultSession = m_model.Session();
    }
    for (const auto& reply : m_model.TakeReplies())
        m_line.Queue(m_faults.ToHost(reply, m_model.Phase(), now), now);
    if (m_model.HungUp()) {
        SendDue(now);
        m_pty.Close();
    }
}

void CIrdSimulator::SendDue(SimTime now) {
    std::uint8_t byte = 0;
    while (m_pty.IsOpen() && m_line.Send(now, byte)) {
        if (!m_pty.Write(byte)) {
            m_log.Note(m_pty.LastError(), now);
            continue;
        }
        m_model.Sent(byte, Now());
    }
}
