#include "ird_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "code_names.h"
#include "protocol.h"
#include "upgrade_image.h"

namespace {

using Clock = std::chrono::steady_clock;

// Results kept with their images; older sessions keep only their outcome.
constexpr size_t KEPT_RESULTS = 8;
// Beyond this the oldest half of the log goes, so a tool serving for days stays bounded.
constexpr size_t MAX_LOG_ENTRIES = 2'000'000;
// Bytes the simulated UART may hold ahead of the line when paced.
constexpr int RX_FIFO_BYTES = 16;

std::uint8_t AsCode(std::uint8_t byte) {
    return byte | CMD_RECEIVED_MASK;
}

// Bytes the host reads as no code at all: what line noise looks like to it.
const std::vector<std::uint8_t>& NoiseBytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> v;
        for (int b = 0; b < 256; ++b)
            if (!IsReceiverCode(AsCode(static_cast<std::uint8_t>(b))))
                v.push_back(static_cast<std::uint8_t>(b));
        return v;
    }();
    return bytes;
}

// At most this many repeats of one reply to a quiet host.
constexpr int MAX_REPEATS = 5;

std::string Hex(unsigned value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", width, value);
    return text;
}

}  // namespace

const char* SimOutcomeText(SimOutcome outcome) {
    switch (outcome) {
        case SimOutcome::Running:
            return "Running";
        case SimOutcome::Success:
            return "Success";
        case SimOutcome::EarlyTerminate:
            return "Early terminate";
        case SimOutcome::FailedTerminate:
            return "Failed terminate";
        case SimOutcome::CancelledByHost:
            return "Cancelled by host";
        case SimOutcome::HostRestarted:
            return "Host restarted";
        case SimOutcome::WentAway:
            return "Went away";
        case SimOutcome::Timeout:
            return "Timeout";
    }
    return "?";
}

std::string SimLogToken(const SimLogEntry& entry) {
    const char* side = entry.dir == SimDir::HostToIrd ? "h" : "r";
    const char* bad = entry.bOk ? "" : "!";
    switch (entry.kind) {
        case SimLogEntry::Code:
            return side + Hex(entry.code, 2);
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
    std::snprintf(stamp, sizeof stamp, "%10.6f ", static_cast<double>(entry.nTimeUs) / 1e6);
    std::string line = stamp;
    if (entry.kind == SimLogEntry::Note) return line + "   " + entry.strNote;
    line += entry.dir == SimDir::HostToIrd ? "<- " : "-> ";
    switch (entry.kind) {
        case SimLogEntry::Code: {
            line += "0x" + Hex(entry.code, 2);
            // A code sent with bit 0x20 cleared is still the code the host will read.
            const std::uint8_t named =
                entry.dir == SimDir::IrdToHost
                    ? static_cast<std::uint8_t>(entry.code | CMD_RECEIVED_MASK)
                    : entry.code;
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
                    Hex(entry.checksum, 4);
            break;
        case SimLogEntry::Note:
            break;
    }
    if (!entry.bOk) line += " (refused: " + entry.strNote + ")";
    return line;
}

CIrdSimulator::CIrdSimulator() : m_epoch(Clock::now()) {
    if (pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) m_wake[0] = m_wake[1] = -1;
    m_rxFree = m_txFree = m_epoch;
}

CIrdSimulator::~CIrdSimulator() {
    Stop();
    ClosePty();
    if (!m_strLinkPath.empty()) {
        struct stat st {};
        if (lstat(m_strLinkPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            unlink(m_strLinkPath.c_str());
    }
    for (int fd : m_wake)
        if (fd >= 0) close(fd);
}

int CIrdSimulator::Open(const std::string& linkPath) {
    if (m_master >= 0) return 1;
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_master < 0) {
        m_strError = std::string("posix_openpt: ") + std::strerror(errno);
        return 0;
    }
    char name[128] = {};
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
        ptsname_r(m_master, name, sizeof name) != 0) {
        m_strError = std::string("pseudo-terminal setup: ") + std::strerror(errno);
        ClosePty();
        return 0;
    }
    m_strSlavePath = name;
    // Held for the simulator's life: without a slave holder the master reads EIO and polls
    // POLLHUP between the host's closes and opens.
    m_slaveHold = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_slaveHold < 0) {
        m_strError = std::string("open ") + name + ": " + std::strerror(errno);
        ClosePty();
        return 0;
    }
    // A new slave echoes in cooked mode; the host's bytes would come straight back.
    termios tio{};
    if (tcgetattr(m_slaveHold, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tcsetattr(m_slaveHold, TCSANOW, &tio);
    }
    if (!linkPath.empty()) {
        struct stat st {};
        if (lstat(linkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                m_strError = linkPath + " exists and is not a symbolic link";
                ClosePty();
                return 0;
            }
            unlink(linkPath.c_str());
        }
        if (symlink(name, linkPath.c_str()) != 0) {
            m_strError = "symlink " + linkPath + ": " + std::strerror(errno);
            ClosePty();
            return 0;
        }
        m_strLinkPath = linkPath;
    }
    return 1;
}

void CIrdSimulator::ClosePty() {
    if (m_slaveHold >= 0) close(m_slaveHold);
    if (m_master >= 0) close(m_master);
    m_slaveHold = m_master = -1;
}

void CIrdSimulator::SetOptions(const SimOptions& options) {
    std::lock_guard lock(m_mutex);
    m_options = options;
}

int CIrdSimulator::Start() {
    if (m_thread.joinable()) return 1;
    if (m_master < 0 && !Open()) return 0;
    m_bStop = false;
    m_thread = std::thread([this] { Loop(); });
    return 1;
}

void CIrdSimulator::Run() {
    if (m_master < 0 && !Open()) return;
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
    std::unique_lock lock(m_mutex);
    m_pLock = &lock;
    if (!m_bInSession) m_run = m_options;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < count; ++i) m_rx.push_back({now, bytes[i]});
    ProcessDue();
    m_rx.clear();
    m_rxHead = 0;
    m_pLock = nullptr;
}

SimOutcome CIrdSimulator::WaitFinished(std::chrono::milliseconds timeout, int nSession) {
    std::unique_lock lock(m_mutex);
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
    if (!m_bInSession && !m_results.empty()) return m_results.back();
    return BuildResult(SimOutcome::Running);
}

std::vector<SimLogEntry> CIrdSimulator::Log() const {
    std::lock_guard lock(m_mutex);
    return m_log;
}

std::string CIrdSimulator::Transcript(bool collapseRepeats) const {
    std::lock_guard lock(m_mutex);
    std::string out;
    std::string last;
    for (const auto& e : m_log) {
        if (e.kind == SimLogEntry::Note) continue;
        std::string token = SimLogToken(e);
        if (collapseRepeats && token == last) continue;
        if (!out.empty()) out += ' ';
        out += token;
        last = std::move(token);
    }
    return out;
}

void CIrdSimulator::ClearLog() {
    std::lock_guard lock(m_mutex);
    m_log.clear();
}

int CIrdSimulator::WriteImage(const std::string& path, int nSession) const {
    const auto result = Result(nSession);
    if (!result) return 0;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    const size_t n = std::fwrite(result->image.data(), 1, result->image.size(), f);
    const bool ok = std::fclose(f) == 0 && n == result->image.size();
    return ok ? 1 : 0;
}

// ---- simulator thread ---------------------------------------------------------------------

std::int64_t CIrdSimulator::NowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_epoch).count();
}

void CIrdSimulator::AddLog(SimLogEntry entry) {
    entry.nTimeUs = NowUs();
    if (m_log.size() >= MAX_LOG_ENTRIES)
        m_log.erase(m_log.begin(), m_log.begin() + static_cast<long>(MAX_LOG_ENTRIES / 2));
    m_log.push_back(std::move(entry));
    if (m_run.onLog) m_run.onLog(m_log.back());
}

void CIrdSimulator::AddNote(const std::string& text) {
    SimLogEntry e;
    e.kind = SimLogEntry::Note;
    e.strNote = text;
    AddLog(std::move(e));
}

std::uint8_t CIrdSimulator::OnWire(std::uint8_t code) const {
    if (m_run.bMaskAllCodes || m_run.maskedCodes.count(code))
        return static_cast<std::uint8_t>(code & ~CMD_RECEIVED_MASK);
    return code;
}

void CIrdSimulator::Loop() {
    std::unique_lock lock(m_mutex);
    m_pLock = &lock;
    m_run = m_options;
    m_byteTime = m_run.nBaud > 0 ? std::chrono::nanoseconds(10'000'000'000LL / m_run.nBaud)
                                 : std::chrono::nanoseconds(0);
    while (!m_bStop && m_state != RxState::Gone && m_master >= 0) {
        if (m_run.bOnce && !m_outcomes.empty()) break;
        const auto now = Clock::now();
        auto wakeAt = now + std::chrono::milliseconds(200);
        if (m_rxHead < m_rx.size()) wakeAt = std::min(wakeAt, m_rx[m_rxHead].due);
        if (m_state == RxState::Saving) wakeAt = std::min(wakeAt, m_saveDue);
        if (!m_frame.empty())
            wakeAt = std::min(wakeAt,
                              m_frameLastByte + std::chrono::milliseconds(m_run.nFrameTimeoutMs));
        const bool repeating =
            m_run.nRepeatAfterMs > 0 && m_nRepeatsLeft > 0 &&
            (m_state == RxState::WaitHeaderTAck || m_state == RxState::WaitDataTAck ||
             m_state == RxState::WaitTermAck);
        const auto repeatAt = m_lastActivity + std::chrono::milliseconds(m_run.nRepeatAfterMs);
        if (repeating) wakeAt = std::min(wakeAt, repeatAt);
        // Paced, the simulated UART takes no more from the pty than its FIFO would hold.
        const bool roomToRead =
            m_byteTime.count() == 0 || m_rxFree <= now + m_byteTime * RX_FIFO_BYTES;
        if (!roomToRead) wakeAt = std::min(wakeAt, m_rxFree - m_byteTime * RX_FIFO_BYTES);
        // ppoll's nanoseconds, not poll's milliseconds: a paced reply rounded up to the next
        // millisecond would cost the line about 1 % of its time.
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt - now);
        if (wait.count() < 0) wait = std::chrono::nanoseconds(0);
        const timespec waitTs{static_cast<time_t>(wait.count() / 1'000'000'000),
                              static_cast<long>(wait.count() % 1'000'000'000)};

        pollfd fds[2] = {{m_master, static_cast<short>(roomToRead ? POLLIN : 0), 0},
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
        if (rc > 0 && (fds[0].revents & POLLIN)) ReadInput();
        if (rc > 0 && (fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN)) {
            // Cannot happen while the slave is held; do not spin on it if it does.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lock.lock();
        }
        ProcessDue();
        if (m_state == RxState::Gone) break;
        if (!m_frame.empty() &&
            Clock::now() - m_frameLastByte >= std::chrono::milliseconds(m_run.nFrameTimeoutMs))
            OnFrameTimeout();
        // Judged afresh: the bytes just processed may have moved the state on.
        if (m_run.nRepeatAfterMs > 0 && m_nRepeatsLeft > 0 && m_rxHead >= m_rx.size() &&
            (m_state == RxState::WaitHeaderTAck || m_state == RxState::WaitDataTAck ||
             m_state == RxState::WaitTermAck) &&
            Clock::now() >= m_lastActivity + std::chrono::milliseconds(m_run.nRepeatAfterMs))
            RepeatReply();
    }
    m_pLock = nullptr;
}

void CIrdSimulator::ReadInput() {
    std::uint8_t buf[4096];
    size_t want = sizeof buf;
    if (m_byteTime.count() > 0) want = RX_FIFO_BYTES;
    const ssize_t n = read(m_master, buf, want);
    if (n <= 0) return;
    const auto now = Clock::now();
    if (m_rxHead > 0 && m_rxHead == m_rx.size()) {
        m_rx.clear();
        m_rxHead = 0;
    }
    for (ssize_t i = 0; i < n; ++i) {
        // A byte is only complete one character time after the previous one.
        auto due = now;
        if (m_byteTime.count() > 0) {
            due = std::max(now, m_rxFree);
            m_rxFree = due + m_byteTime;
            due = m_rxFree;
        }
        m_rx.push_back({due, buf[i]});
    }
}

void CIrdSimulator::ProcessDue() {
    for (;;) {
        if (m_state == RxState::Gone) return;
        const auto now = Clock::now();
        if (m_state == RxState::Saving && now >= m_saveDue) {
            std::vector<std::uint8_t> wire = {
                OnWire(m_run.bFailTerminate ? CMD_TERMINATE_FAIL_REQ : CMD_TERMINATE_REQ)};
            const auto it = m_run.prefixBefore.find(AsCode(wire[0]));
            if (it != m_run.prefixBefore.end())
                wire.insert(wire.begin(), it->second.begin(), it->second.end());
            wire = WithNoise(std::move(wire));
            SendBytes(wire);
            AdoptState(wire);
            m_nRepeatsLeft = MAX_REPEATS;
            continue;
        }
        if (m_rxHead >= m_rx.size() || m_rx[m_rxHead].due > now) return;
        const std::uint8_t byte = m_rx[m_rxHead++].byte;
        OnByte(byte);
    }
}

void CIrdSimulator::OnByte(std::uint8_t byte) {
    if (m_state == RxState::Idle && byte == CMD_CONNECT_REQ && !m_bInSession) BeginSession();
    if (m_bInSession) ++m_counters.nBytesIn;
    m_lastActivity = Clock::now();
    // The connect phase is never garbled: its repeats depend on timing, and a seed must replay.
    if (m_bInSession && m_run.dDropRate > 0 && m_state != RxState::Idle &&
        m_state != RxState::WaitReAck && Chance(m_rngDrop, m_run.dDropRate)) {
        ++m_counters.nDropped;
        AddNote("lost 0x" + Hex(byte, 2));
        return;
    }
    const bool inFrame = m_state == RxState::WaitHeader || m_state == RxState::WaitPacket;
    // A header begins with a magic byte and a packet with its mark, so a frame that would
    // begin with the connect or terminate code is that code.
    if (inFrame && !(m_frame.empty() && (byte == CMD_CONNECT_REQ || byte == CMD_TERMINATE_ACK))) {
        m_frame.push_back(byte);
        m_frameLastByte = Clock::now();
        m_nStrays = 0;
        if (m_state == RxState::WaitHeader && m_frame.size() == IMAGE_HEADER_SIZE)
            OnHeader();
        else if (m_state == RxState::WaitPacket && m_frame.size() == DATA_PACKET_SIZE)
            OnPacket();
        return;
    }
    OnCode(byte);
}

bool CIrdSimulator::StrayConnect(std::uint8_t code) {
    if (code != CMD_CONNECT_REQ) {
        m_nStrays = 0;
        return false;
    }
    ++m_counters.nConnectRequests;
    ++m_nStrays;
    return true;
}

void CIrdSimulator::OnCode(std::uint8_t code) {
    {
        SimLogEntry e;
        e.dir = SimDir::HostToIrd;
        e.code = code;
        AddLog(std::move(e));
    }
    if (m_state == RxState::Idle && !m_bInSession) {
        if (code != CMD_CONNECT_REQ) return;  // line noise between sessions
    }

    if (code == CMD_TERMINATE_ACK && m_bInSession) {
        if (m_state == RxState::WaitTermAck) {
            EndSession(m_bTerminateFail    ? SimOutcome::FailedTerminate
                       : m_bTerminateEarly ? SimOutcome::EarlyTerminate
                                           : SimOutcome::Success);
        } else {
            EndSession(SimOutcome::CancelledByHost);
        }
        Reply(SimLogEntry::Code, code, 0, true, {});
        return;
    }

    switch (m_state) {
        case RxState::Idle: {
            if (code != CMD_CONNECT_REQ) {
                Reply(SimLogEntry::Code, code, 0, true, {});
                return;
            }
            ++m_counters.nConnectRequests;
            const bool answer =
                !m_run.bNeverAnswer &&
                static_cast<int>(m_counters.nConnectRequests) >= m_run.nConnectAfter;
            Reply(
                SimLogEntry::Code, code, 0, true,
                answer ? std::vector<std::uint8_t>{CMD_CONNECT_ACK} : std::vector<std::uint8_t>{});
            return;
        }
        case RxState::WaitReAck:
            if (StrayConnect(code)) {
                // One request may already have been on its way when the answer went out; a
                // second means the host did not take the answer, so give it again.
                std::vector<std::uint8_t> reply;
                if (m_nStrays >= 2) {
                    m_nStrays = 0;
                    AddNote("connect request repeated: answering again");
                    reply = {CMD_CONNECT_ACK};
                }
                Reply(SimLogEntry::Code, code, 0, true, reply);
                return;
            }
            Reply(SimLogEntry::Code, code, 0, true,
                  code == CMD_CONNECT_RE_ACK ? std::vector<std::uint8_t>{CMD_HEADER_REQ}
                                             : std::vector<std::uint8_t>{});
            return;
        default:
            break;
    }

    if (StrayConnect(code)) {
        if (m_nStrays >= 2) {
            // The host is calling again from the start: whatever it was doing is over.
            EndSession(SimOutcome::HostRestarted);
            BeginSession();
            m_counters.nConnectRequests = 1;
            const bool answer = !m_run.bNeverAnswer && m_run.nConnectAfter <= 1;
            Reply(
                SimLogEntry::Code, code, 0, true,
                answer ? std::vector<std::uint8_t>{CMD_CONNECT_ACK} : std::vector<std::uint8_t>{});
        } else {
            Reply(SimLogEntry::Code, code, 0, true, {});
        }
        return;
    }

    if (m_state == RxState::WaitHeaderTAck && code == CMD_HEADER_TRANSFER_ACK) {
        AfterHeaderTransferAck();
        return;
    }
    if (m_state == RxState::WaitDataTAck && code == CMD_DATA_TRANSFER_ACK) {
        AfterDataTransferAck();
        return;
    }
    if (m_state != RxState::Silent && m_state != RxState::Saving)
        AddNote("unexpected 0x" + Hex(code, 2));
    Reply(SimLogEntry::Code, code, 0, true, {});
}

void CIrdSimulator::OnHeader() {
    m_header = m_frame;
    m_frame.clear();
    ++m_counters.nHeaders;
    const std::uint32_t magic = ReadLe32(m_header.data() + IMAGE_MAGIC_OFFSET);
    const std::uint32_t size = ReadLe32(m_header.data() + IMAGE_SIZE_OFFSET);
    SimLogEntry e;
    e.dir = SimDir::HostToIrd;
    e.kind = SimLogEntry::Header;
    e.nLength = size;
    e.bOk = true;
    if (!IsKnownMagic(magic)) {
        e.bOk = false;
        e.strNote = "magic 0x" + Hex(magic, 8);
    } else if (size > MAX_IMAGE_DATA_SIZE) {
        e.bOk = false;
        e.strNote = "data size " + std::to_string(size) + " needs more than 65536 packets";
    }
    m_bHeaderOk = e.bOk;
    AddLog(e);
    std::vector<std::uint8_t> reply = {CMD_HEADER_ACK};
    if (!e.bOk) {
        reply = {CMD_HEADER_NACK};
    } else if (m_nHeaderNacksLeft > 0) {
        --m_nHeaderNacksLeft;
        AddNote("scripted header NACK");
        reply = {CMD_HEADER_NACK};
    }
    Reply(SimLogEntry::Header, 0, 0, e.bOk, reply);
}

void CIrdSimulator::OnPacket() {
    m_pendingPacket = m_frame;
    m_frame.clear();
    ++m_counters.nPackets;
    const std::uint8_t* p = m_pendingPacket.data();
    const std::uint32_t index = m_nNextIndex;
    const bool isFinal = index >= m_nLastPacket;
    std::uint32_t length = DATA_PAYLOAD_SIZE;
    if (isFinal) {
        const std::uint64_t start = static_cast<std::uint64_t>(m_nLastPacket) * DATA_PAYLOAD_SIZE;
        length = m_nDataSize > start ? static_cast<std::uint32_t>(m_nDataSize - start) : 0;
        if (length > DATA_PAYLOAD_SIZE) length = DATA_PAYLOAD_SIZE;
    }
    const std::uint16_t received =
        static_cast<std::uint16_t>(p[DATA_CHECKSUM_OFFSET] << 8 | p[DATA_CHECKSUM_OFFSET + 1]);
    const std::uint16_t sum = PacketChecksum(p);

    SimLogEntry e;
    e.dir = SimDir::HostToIrd;
    e.kind = SimLogEntry::Packet;
    e.nIndex = index;
    e.nLength = length;
    e.checksum = received;
    if (p[0] != DATA_PACKET_MARK) {
        e.bOk = false;
        e.strNote = "mark 0x" + Hex(p[0], 2);
    } else if (received != sum) {
        e.bOk = false;
        e.strNote = "checksum 0x" + Hex(received, 4) + ", payload sums to 0x" + Hex(sum, 4);
    } else {
        for (std::uint32_t i = 1 + length; i <= DATA_PAYLOAD_SIZE; ++i) {
            if (p[i] != 0) {
                e.bOk = false;
                e.strNote = "fill byte " + std::to_string(i) + " is 0x" + Hex(p[i], 2);
                break;
            }
        }
    }
    m_bPendingOk = e.bOk;
    AddLog(e);
    std::vector<std::uint8_t> reply = {CMD_DATA_ACK};
    if (!e.bOk) {
        ++m_counters.nBadPackets;
        reply = {CMD_DATA_NACK};
    } else if (m_run.nackPackets.count(index) && !m_nacked.count(index)) {
        m_nacked.insert(index);
        AddNote("scripted NACK of packet " + std::to_string(index));
        reply = {CMD_DATA_NACK};
    } else if (Chance(m_rngNack, m_run.dNackRate)) {
        ++m_counters.nRandomNacks;
        AddNote("random NACK of packet " + std::to_string(index));
        reply = {CMD_DATA_NACK};
    }
    Reply(SimLogEntry::Packet, 0, index, e.bOk, reply);
}

void CIrdSimulator::OnFrameTimeout() {
    const bool header = m_state == RxState::WaitHeader;
    AddNote(std::string("incomplete ") + (header ? "header" : "packet") + " (" +
            std::to_string(m_frame.size()) + " bytes) dropped");
    m_frame.clear();
    m_pendingPacket.clear();
    if (header) {
        m_bHeaderOk = false;
        Reply(SimLogEntry::Header, 0, 0, false, {CMD_HEADER_NACK});
    } else {
        Reply(SimLogEntry::Packet, 0, m_nNextIndex, false, {CMD_DATA_NACK});
    }
}

void CIrdSimulator::AfterHeaderTransferAck() {
    if (m_bAccepted)
        NextAfterPackets();
    else
        Reply(SimLogEntry::Code, CMD_HEADER_TRANSFER_ACK, 0, true, {CMD_HEADER_REQ});
}

void CIrdSimulator::AfterDataTransferAck() {
    if (m_bAccepted)
        NextAfterPackets();
    else
        Reply(SimLogEntry::Code, CMD_DATA_TRANSFER_ACK, 0, true, {CMD_DATA_REQ});
}

void CIrdSimulator::NextAfterPackets() {
    const std::uint8_t hostCode =
        m_state == RxState::WaitHeaderTAck ? CMD_HEADER_TRANSFER_ACK : CMD_DATA_TRANSFER_ACK;
    const int done = static_cast<int>(m_counters.nPacketsAccepted);
    if (m_run.nGoAwayAfter >= 0 && done >= m_run.nGoAwayAfter) {
        m_state = RxState::Gone;
        Reply(SimLogEntry::Code, hostCode, 0, true, {});
        if (m_state == RxState::Gone) GoAway();
        return;
    }
    if (m_run.nSilentAfter >= 0 && done >= m_run.nSilentAfter) {
        AddNote("silent from here on");
        m_state = RxState::Silent;
        Reply(SimLogEntry::Code, hostCode, 0, true, {});
        return;
    }
    if (m_bAllDone) {
        m_state = RxState::Saving;
        m_saveDue = Clock::now() + std::chrono::milliseconds(m_run.nSaveDelayMs);
        Reply(SimLogEntry::Code, hostCode, 0, true, {});
        return;
    }
    if (m_run.nEarlyTerminateAfter >= 0 && done >= m_run.nEarlyTerminateAfter) {
        Reply(SimLogEntry::Code, hostCode, 0, true,
              {m_run.bFailTerminate ? CMD_TERMINATE_FAIL_REQ : CMD_TERMINATE_REQ});
        return;
    }
    Reply(SimLogEntry::Code, hostCode, 0, true, {CMD_DATA_REQ});
}

void CIrdSimulator::Reply(SimLogEntry::Kind kind, std::uint8_t hostCode, std::uint32_t index,
                          bool ok, std::vector<std::uint8_t> bytes) {
    std::vector<std::uint8_t> wire;
    for (std::uint8_t code : bytes) {
        const auto it = m_run.prefixBefore.find(code);
        if (it != m_run.prefixBefore.end())
            wire.insert(wire.end(), it->second.begin(), it->second.end());
        wire.push_back(OnWire(code));
    }
    if (!wire.empty()) wire = WithNoise(std::move(wire));
    if (m_run.hook) {
        SimHostEvent ev;
        ev.kind = kind;
        ev.code = hostCode;
        ev.nIndex = index;
        ev.bOk = ok;
        ev.nSession = m_nSession;
        ev.nPacketsAccepted = m_counters.nPacketsAccepted;
        ev.reply = wire;
        const SimHook hook = m_run.hook;
        if (m_pLock) m_pLock->unlock();
        auto replaced = hook(ev);
        if (m_pLock) m_pLock->lock();
        if (replaced) wire = std::move(*replaced);
    }
    if (wire.empty()) return;
    SendBytes(wire);
    AdoptState(wire);
    m_nRepeatsLeft = MAX_REPEATS;
}

bool CIrdSimulator::Chance(std::mt19937_64& rng, double rate) {
    if (rate <= 0) return false;
    return static_cast<double>(rng() >> 11) * 0x1.0p-53 < rate;
}

std::vector<std::uint8_t> CIrdSimulator::WithNoise(std::vector<std::uint8_t> wire) {
    if (!Chance(m_rngNoise, m_run.dReplyNoiseRate)) return wire;
    const auto& noise = NoiseBytes();
    wire.insert(wire.begin(), noise[m_rngNoise() % noise.size()]);
    ++m_counters.nNoiseBytes;
    return wire;
}

void CIrdSimulator::RepeatReply() {
    --m_nRepeatsLeft;
    std::uint8_t code = 0;
    switch (m_state) {
        case RxState::WaitHeaderTAck:
            code = m_bAccepted ? CMD_HEADER_ACK : CMD_HEADER_NACK;
            break;
        case RxState::WaitDataTAck:
            code = m_bAccepted ? CMD_DATA_ACK : CMD_DATA_NACK;
            break;
        case RxState::WaitTermAck:
            code = m_bTerminateFail ? CMD_TERMINATE_FAIL_REQ : CMD_TERMINATE_REQ;
            break;
        default:
            return;
    }
    // Said again, not done again: the state and the stored image stay as they are.
    ++m_counters.nRepeats;
    AddNote("host quiet: repeating 0x" + Hex(code, 2));
    SendBytes(WithNoise({OnWire(code)}));
}

void CIrdSimulator::SendBytes(const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t byte : bytes) {
        if (m_master < 0) return;
        if (m_byteTime.count() > 0) {
            const auto now = Clock::now();
            if (m_txFree > now) {
                // Readers need not wait out the line time.
                if (m_pLock) m_pLock->unlock();
                std::this_thread::sleep_until(m_txFree);
                if (m_pLock) m_pLock->lock();
            }
            m_txFree = std::max(now, m_txFree) + m_byteTime;
        }
        for (int tries = 0;; ++tries) {
            const ssize_t n = write(m_master, &byte, 1);
            if (n == 1) break;
            if (n < 0 && errno == EAGAIN && tries < 100) {
                pollfd p{m_master, POLLOUT, 0};
                poll(&p, 1, 10);
                continue;
            }
            AddNote(std::string("write failed: ") + std::strerror(errno));
            return;
        }
        m_lastActivity = Clock::now();
        if (m_bInSession) ++m_counters.nBytesOut;
        SimLogEntry e;
        e.dir = SimDir::IrdToHost;
        e.code = byte;
        AddLog(std::move(e));
    }
}

void CIrdSimulator::AdoptState(const std::vector<std::uint8_t>& sent) {
    // The receiver is where its last words put it, whoever chose them.
    for (std::uint8_t byte : sent) {
        const std::uint8_t code = AsCode(byte);
        if (!IsReceiverCode(code)) continue;
        if (!m_bInSession) BeginSession();
        switch (code) {
            case CMD_CONNECT_ACK:
                m_state = RxState::WaitReAck;
                m_nStrays = 0;
                break;
            case CMD_HEADER_REQ:
                m_state = RxState::WaitHeader;
                m_frame.clear();
                break;
            case CMD_HEADER_ACK:
                m_bAccepted = true;
                m_state = RxState::WaitHeaderTAck;
                if (m_header.size() == IMAGE_HEADER_SIZE) {
                    m_nDataSize = ReadLe32(m_header.data() + IMAGE_SIZE_OFFSET);
                    if (m_nDataSize > MAX_IMAGE_DATA_SIZE) m_nDataSize = MAX_IMAGE_DATA_SIZE;
                    m_nLastPacket = LastPacketIndex(m_nDataSize);
                    m_data.assign(m_nDataSize, 0);
                    m_nNextIndex = 0;
                    m_bAllDone = false;
                    m_bBadStored = false;
                }
                break;
            case CMD_HEADER_NACK:
                m_bAccepted = false;
                m_state = RxState::WaitHeaderTAck;
                ++m_counters.nHeaderNacks;
                break;
            case CMD_DATA_REQ:
                m_state = RxState::WaitPacket;
                m_frame.clear();
                break;
            case CMD_DATA_ACK:
                m_bAccepted = true;
                m_state = RxState::WaitDataTAck;
                if (m_pendingPacket.size() == DATA_PACKET_SIZE && m_nNextIndex <= m_nLastPacket &&
                    m_header.size() == IMAGE_HEADER_SIZE) {
                    const std::uint64_t offset =
                        static_cast<std::uint64_t>(m_nNextIndex) * DATA_PAYLOAD_SIZE;
                    std::uint64_t n = DATA_PAYLOAD_SIZE;
                    if (offset + n > m_data.size())
                        n = m_data.size() > offset ? m_data.size() - offset : 0;
                    if (n) std::memcpy(m_data.data() + offset, m_pendingPacket.data() + 1, n);
                    if (!m_bPendingOk) m_bBadStored = true;
                    ++m_counters.nPacketsAccepted;
                    if (m_nNextIndex == m_nLastPacket) m_bAllDone = true;
                    ++m_nNextIndex;
                }
                m_pendingPacket.clear();
                break;
            case CMD_DATA_NACK:
                m_bAccepted = false;
                m_state = RxState::WaitDataTAck;
                ++m_counters.nNacks;
                m_pendingPacket.clear();
                break;
            case CMD_TERMINATE_REQ:
            case CMD_TERMINATE_FAIL_REQ:
                m_state = RxState::WaitTermAck;
                m_bTerminateFail = code == CMD_TERMINATE_FAIL_REQ;
                m_bTerminateEarly = !m_bAllDone;
                break;
            default:
                break;
        }
    }
}

void CIrdSimulator::BeginSession() {
    m_run = m_options;
    m_byteTime = m_run.nBaud > 0 ? std::chrono::nanoseconds(10'000'000'000LL / m_run.nBaud)
                                 : std::chrono::nanoseconds(0);
    ++m_nSession;
    m_bInSession = true;
    m_state = RxState::Idle;
    m_counters = SimCounters{};
    m_header.clear();
    m_data.clear();
    m_bHeaderOk = false;
    m_nDataSize = 0;
    m_nLastPacket = 0;
    m_nNextIndex = 0;
    m_bAllDone = false;
    m_bPendingOk = false;
    m_bAccepted = false;
    m_bBadStored = false;
    m_bTerminateFail = false;
    m_bTerminateEarly = false;
    m_nacked.clear();
    m_nHeaderNacksLeft = m_run.nHeaderNacks;
    const std::uint64_t seed = m_run.nSeed + static_cast<std::uint64_t>(m_nSession) - 1;
    m_rngNack.seed(seed * 3 + 1);
    m_rngNoise.seed(seed * 3 + 2);
    m_rngDrop.seed(seed * 3 + 3);
    m_nRepeatsLeft = 0;
    m_nStrays = 0;
    m_frame.clear();
    m_pendingPacket.clear();
    AddNote("session " + std::to_string(m_nSession));
}

SimSessionResult CIrdSimulator::BuildResult(SimOutcome outcome) const {
    SimSessionResult r;
    r.nSession = m_nSession;
    r.outcome = outcome;
    r.counters = m_counters;
    r.nDataSize = m_nDataSize;
    const bool haveHeader = m_header.size() == IMAGE_HEADER_SIZE;
    if (haveHeader) {
        r.nDataSize = ReadLe32(m_header.data() + IMAGE_SIZE_OFFSET);
        r.nPacketCount = LastPacketIndex(r.nDataSize) + 1;
        r.image = m_header;
        const std::uint64_t have =
            m_bAllDone
                ? m_data.size()
                : std::min<std::uint64_t>(
                      m_data.size(), static_cast<std::uint64_t>(m_nNextIndex) * DATA_PAYLOAD_SIZE);
        r.image.insert(r.image.end(), m_data.begin(), m_data.begin() + static_cast<long>(have));
    }
    if (!haveHeader) {
        r.strVerify = "no header received";
    } else if (!m_bHeaderOk) {
        r.strVerify = "header refused";
    } else if (!m_bAllDone) {
        r.strVerify = std::to_string(m_nNextIndex) + " of " + std::to_string(r.nPacketCount) +
                      " packets received";
    } else if (m_bBadStored) {
        r.strVerify = "a packet that failed its checks was acknowledged";
    } else if (r.image.size() != static_cast<std::uint64_t>(r.nDataSize) + IMAGE_HEADER_SIZE) {
        r.strVerify = "image is " + std::to_string(r.image.size()) + " bytes, header says " +
                      std::to_string(r.nDataSize + IMAGE_HEADER_SIZE);
    } else {
        r.bVerified = true;
        r.strVerify = "checksum ok";
    }
    return r;
}

void CIrdSimulator::EndSession(SimOutcome outcome) {
    if (!m_bInSession) return;
    SimSessionResult result = BuildResult(outcome);
    AddNote("session " + std::to_string(m_nSession) + ": " + SimOutcomeText(outcome));
    m_bInSession = false;
    m_state = RxState::Idle;
    m_frame.clear();
    m_outcomes.push_back(outcome);
    m_results.push_back(result);
    if (m_results.size() > KEPT_RESULTS) m_results.erase(m_results.begin());
    m_cvEnded.notify_all();
    if (m_run.onSessionEnd) {
        const auto callback = m_run.onSessionEnd;
        if (m_pLock) m_pLock->unlock();
        callback(result);
        if (m_pLock) m_pLock->lock();
    }
}

void CIrdSimulator::GoAway() {
    AddNote("hanging up");
    EndSession(SimOutcome::WentAway);
    ClosePty();
    m_state = RxState::Gone;
}
