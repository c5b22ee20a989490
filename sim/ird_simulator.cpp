/*
 * Drives the receiver core from a pseudo-terminal in real time. Loop sleeps until the next due
 * moment, incoming bytes or a wake-up, puts what it read into the paced line, and lets Pump carry
 * due bytes to the core and its replies back through SendDue. Feed takes the same path through
 * Pump without the polling. One mutex covers the core and the line; Loop gives it up only while it
 * polls, pauses after a hang-up or runs the session-end callback, which is when the accessors get
 * their turn.
 */
#include "ird_simulator.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "serial/poll_wait.h"

namespace {

// The loop looks at the stop flag at least this often even when nothing is due.
constexpr auto IDLE_WAKE = std::chrono::milliseconds(200);
// Most bytes taken from the pseudo-terminal at once, unpaced.
constexpr size_t READ_CHUNK = 4096;

}  // namespace

CIrdSimulator::CIrdSimulator() : m_epoch(std::chrono::steady_clock::now()) {
    // Without the pipe the simulator still works: Loop polls the pseudo-terminal alone and notices
    // a stop request at its next wake-up, at most IDLE_WAKE later.
    if (!OpenWakePipe(m_wake)) m_wake[0] = m_wake[1] = -1;
}

CIrdSimulator::~CIrdSimulator() {
    // The thread must be gone before the pipe closes, since it polls and drains the read end.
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
    m_core.SetOptions(options);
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
    // The flag is set before the byte is written, so a loop woken by the byte finds it set.
    m_bStop = true;
    if (m_wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(m_wake[1], &byte, 1);
    }
}

void CIrdSimulator::Stop() {
    RequestStop();
    // A thread cannot join itself, so a call from the simulator's own thread only leaves the
    // request.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void CIrdSimulator::Feed(const std::uint8_t* bytes, std::size_t count) {
    std::lock_guard lock(m_mutex);
    m_line.SetBaud(0);
    const SimTime now = Now();
    m_line.Arrived(bytes, count, now);
    Pump(now);
    // Emptied and dropped: sessions that end here wake no waiter and run no callback.
    m_core.TakeEnded();
}

SimOutcome CIrdSimulator::WaitFinished(std::chrono::milliseconds timeout, int nSession) {
    Lock lock(m_mutex);
    if (nSession < 1) nSession = 1;
    const auto n = static_cast<size_t>(nSession);
    const auto& outcomes = m_core.Outcomes();
    if (!m_cvEnded.wait_for(lock, timeout, [&] { return outcomes.size() >= n; }))
        return SimOutcome::Timeout;
    // Outcomes are kept in order of ending, so waiting for session 2 needs two entries and returns
    // outcomes[1]. A session that ended before the call is answered at once.
    return outcomes[n - 1];
}

int CIrdSimulator::Unit() const {
    std::lock_guard lock(m_mutex);
    return m_core.Unit();
}

int CIrdSimulator::SessionsFinished() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_core.Outcomes().size());
}

std::optional<SimSessionResult> CIrdSimulator::Result(int nSession) const {
    std::lock_guard lock(m_mutex);
    return m_core.Result(nSession);
}

SimSessionResult CIrdSimulator::Current() const {
    std::lock_guard lock(m_mutex);
    return m_core.Current();
}

std::vector<SimLogEntry> CIrdSimulator::Log() const {
    std::lock_guard lock(m_mutex);
    return m_core.Log().Entries();
}

std::string CIrdSimulator::Transcript(bool collapseRepeats) const {
    std::lock_guard lock(m_mutex);
    return m_core.Log().Transcript(collapseRepeats);
}

void CIrdSimulator::ClearLog() {
    std::lock_guard lock(m_mutex);
    m_core.Log().Clear();
}

int CIrdSimulator::WriteImage(const std::string& path, int nSession) const {
    // Result returns a copy, so the file is written without holding the lock.
    const auto result = Result(nSession);
    if (!result) return 0;
    return WriteSimImage(path, result->image);
}

// ---- simulator thread ---------------------------------------------------------------------

void CIrdSimulator::Loop() {
    Lock lock(m_mutex);
    m_line.SetBaud(m_core.Options().nBaud);
    while (!m_bStop && m_pty.IsOpen() && !m_core.HungUp()) {
        // Tested at the top of the loop, so the first session's waiters and callback have been
        // served before the loop ends.
        if (m_core.Options().bOnce && !m_core.Outcomes().empty()) break;
        const SimTime now = Now();
        SimTime wakeAt = now + IDLE_WAKE;
        wakeAt = std::min({wakeAt, m_line.NextDue(), m_core.NextDeadline()});
        // Paced, the simulated UART takes no more from the pty than its FIFO would hold.
        const bool room = m_line.Room(now) > 0;
        if (!room) wakeAt = std::min(wakeAt, m_line.RoomAt());
        // Nanoseconds, not poll's milliseconds: a paced reply rounded up to the next
        // millisecond would cost the line about 1 % of its time.
        const auto wait = std::max(SimTime(0), wakeAt - now);
        // A wait of 1.5 ms becomes 0 s and 1,500,000 ns.
        const timespec waitTs{static_cast<time_t>(wait.count() / 1'000'000'000),
                              static_cast<long>(wait.count() % 1'000'000'000)};
        // With no room, POLLIN is not asked for; otherwise unread input would end each poll at
        // once and the loop would spin until RoomAt.
        pollfd fds[2] = {{m_pty.Fd(), static_cast<short>(room ? POLLIN : 0), 0},
                         {m_wake[0], POLLIN, 0}};
        lock.unlock();
        const int rc = PollFor(fds, m_wake[0] >= 0 ? 2 : 1, waitTs);
        // Saved at once, because taking the lock again may change errno.
        const int pollErrno = errno;
        lock.lock();
        if (rc < 0 && pollErrno != EINTR) break;
        if (rc > 0 && (fds[1].revents & POLLIN)) {
            char drain[64];
            while (read(m_wake[0], drain, sizeof drain) > 0) {
            }
        }
        // The clock is read again because the poll may have slept; room and arrival time must
        // match the moment of reading.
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
        Pump(Now());
        const auto ended = m_core.TakeEnded();
        if (ended.empty()) continue;
        m_cvEnded.notify_all();
        // Copied under the lock, since SetOptions may run on another thread while the callback is
        // executing.
        if (const auto callback = m_core.Options().onSessionEnd) {
            lock.unlock();
            for (const auto& r : ended) callback(r);
            lock.lock();
        }
    }
}

void CIrdSimulator::Pump(SimTime now) {
    SendDue(now);
    const std::uint8_t* bytes = nullptr;
    for (std::size_t due = 0; !m_core.HungUp() && (due = m_line.Due(now, bytes)) > 0;) {
        const std::size_t before = m_core.Outcomes().size();
        // Hear reports how many of the due bytes it took, and only those leave the line; the rest
        // are offered on the next pass. Replies are queued before more input is heard, which keeps
        // them in order.
        m_line.Consume(m_core.Hear(bytes, due, now));
        // A new session takes the line's rate as it is then.
        if (m_core.Outcomes().size() != before) m_line.SetBaud(m_core.Options().nBaud);
        m_line.Queue(m_core.TakeWire(), now);
        SendDue(now);
    }
    m_core.Advance(now);
    m_line.Queue(m_core.TakeWire(), now);
    SendDue(now);
    // Closed only after the last SendDue, so replies already due still go out.
    if (m_core.HungUp()) m_pty.Close();
}

void CIrdSimulator::SendDue(SimTime now) {
    // One write for what is due together: unpaced, a reply and what the line adds to it.
    std::uint8_t bytes[64];
    for (std::size_t due = 0;
         m_pty.IsOpen() && (due = m_line.Sendable(now, bytes, sizeof bytes));) {
        std::size_t gone = m_pty.Write(bytes, due);
        const SimTime at = Now();
        for (std::size_t i = 0; i < gone; ++i) m_core.Sent(bytes[i], at);
        if (gone < due) {
            // That byte is lost; the next ones are tried on their own.
            m_core.Log().Note(m_pty.LastError(), now);
            ++gone;
        }
        // Counts the lost byte too, so every pass moves on even when nothing could be written.
        // With 10 due and 6 written, 6 are logged as sent, the 7th is dropped, and the next pass
        // starts at the 8th.
        m_line.Sent(gone);
    }
}
