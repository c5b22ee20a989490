/*
 * Plays the sending side of an upgrade against a receiver, through either of two ends. One end is
 * a raw terminal device in real time; the other drives the receiver core directly on a virtual
 * clock, where time passes only while the host reads or waits. The scripted host on top knows just
 * Send, Read and Now, so the same session runs over both. It answers each code as it arrives,
 * notes what it heard as hex text, and can spoil chosen packets once.
 */
#include "mini_host.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "test_image.h"
#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"

using namespace std::chrono_literals;

Bytes ImageOf(const Bytes& header, const Bytes& data) {
    Bytes all = header;
    all.insert(all.end(), data.begin(), data.end());
    return all;
}

// ---- CRawHost -------------------------------------------------------------------------------

CRawHost::CRawHost(const std::string& path) {
    // Non-blocking, so that neither open nor write can hang on a silent line; poll does the
    // waiting instead. If the open fails, Send gives up at its first write and Read returns -1.
    m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) return;
    termios tio{};
    tcgetattr(m_fd, &tio);
    // Without raw mode the terminal layer would echo, translate or hold back bytes of the binary
    // stream.
    cfmakeraw(&tio);
    tcsetattr(m_fd, TCSANOW, &tio);
}

CRawHost::~CRawHost() {
    if (m_fd >= 0) close(m_fd);
}

// A write may take only part of the bytes, so it goes on from where the last one stopped. A full
// buffer is waited out in slices of 100 ms; an error or a hang-up drops the rest silently.
void CRawHost::Send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN) return;
        pollfd p{m_fd, POLLOUT, 0};
        if (poll(&p, 1, 100) < 0 || (p.revents & (POLLHUP | POLLERR))) return;
    }
}

int CRawHost::Read(std::chrono::milliseconds timeout) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || !(p.revents & POLLIN)) return -1;
    std::uint8_t b = 0;
    return read(m_fd, &b, 1) == 1 ? b : -1;
}

std::chrono::nanoseconds CRawHost::Now() const {
    return std::chrono::steady_clock::now().time_since_epoch();
}

// The far end's closing shows either as POLLHUP or as a read failing with EIO. Bytes still queued
// are read and thrown away while looking.
bool CRawHost::HungUp(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            if (p.revents & POLLHUP) return true;
            std::uint8_t b;
            if (read(m_fd, &b, 1) < 0 && errno == EIO) return true;
        }
    }
    return false;
}

// ---- CCoreRig -------------------------------------------------------------------------------

void CCoreRig::Collect() {
    // The virtual line takes no time: each byte is reported as sent at the current instant and is
    // readable at once, in order.
    for (std::uint8_t b : core.TakeWire()) {
        core.Sent(b, m_now);
        m_pending.push_back(b);
    }
}

// With nRun at 0 the core hears single bytes; otherwise runs of up to nRun, of which it may take
// fewer. If 100 bytes go out with nRun 64 and are taken in full, that is two calls, 64 and 36. The
// clock stands still throughout.
void CCoreRig::Send(const Bytes& bytes) {
    for (std::size_t at = 0; at < bytes.size(); ++nHearCalls) {
        if (nRun == 0) {
            core.Hear(bytes[at++], m_now);
        } else {
            const std::size_t taken =
                core.Hear(bytes.data() + at, std::min(nRun, bytes.size() - at), m_now);
            if (taken == 0) break;  // would spin: the comparison that follows shows it
            at += taken;
        }
        // What a reply the run ended on said goes out before the next byte is heard.
        Collect();
    }
}

void CCoreRig::Wait(std::chrono::milliseconds span) {
    const SimTime end = m_now + span;
    while (m_now < end) {
        const SimTime next = core.NextDeadline();
        // Jumps straight to the next deadline, but never past the end. A deadline that is not
        // ahead of the clock would stall the loop, so then it steps 1 ms.
        m_now = next > m_now ? std::min(end, next) : std::min(end, m_now + 1ms);
        core.Advance(m_now);
        Collect();
    }
}

int CCoreRig::Read(std::chrono::milliseconds timeout) {
    const SimTime end = m_now + timeout;
    for (;;) {
        // Looked at before the time, so a byte that arrived on the very last step is still
        // returned, and a zero timeout still yields what is queued.
        if (!m_pending.empty()) {
            const int b = m_pending.front();
            m_pending.pop_front();
            return b;
        }
        if (m_now >= end) return -1;
        const SimTime next = core.NextDeadline();
        m_now = next > m_now ? std::min(end, next) : std::min(end, m_now + 1ms);
        core.Advance(m_now);
        Collect();
    }
}

// Does not wait: it looks up an outcome already recorded, so the session must have been played
// first. Sessions count from 1, lower numbers mean the first, and one that has not ended gives
// Timeout.
SimOutcome CCoreRig::WaitFinished(std::chrono::milliseconds, int nSession) {
    const auto& outcomes = core.Outcomes();
    if (nSession < 1) nSession = 1;
    if (outcomes.size() < static_cast<size_t>(nSession)) return SimOutcome::Timeout;
    return outcomes[static_cast<size_t>(nSession) - 1];
}

// ---- CMiniHost ------------------------------------------------------------------------------

void CMiniHost::Use(std::uint32_t size, std::uint32_t magic, std::uint32_t seed) {
    data = CTestImages::Pattern(size, seed);
    header = CTestImages::Header(magic, size);
}

Bytes CMiniHost::Packet(std::uint32_t index) {
    const std::uint32_t n = static_cast<std::uint32_t>(data.size());
    const std::uint32_t last = LastPacketIndex(n);
    Bytes p(DATA_PACKET_SIZE);
    FillDataPacket(p.data(), data.data(), n, index, last);
    const auto it = faults.find(index);
    if (it == faults.end()) return p;
    const Fault fault = it->second;
    // Each fault strikes once, so the repeat after a NACK goes out intact.
    faults.erase(it);
    switch (fault) {
        case Fault::None:
            break;
        case Fault::Checksum:
            p[DATA_CHECKSUM_OFFSET + 1] ^= 0x01;
            break;
        case Fault::Payload:
            p[1 + 17] ^= 0x10;
            break;
        case Fault::Mark:
            p[0] = 0x48;
            break;
        // Meant for a last packet that is not full: with 1500 bytes, packet 1 holds 479 and the
        // stray byte lands at p[480]. In a full packet there is no fill to hit.
        case Fault::Fill: {
            // One stray byte behind the data, with a checksum that covers it.
            const std::uint32_t used = n - index * DATA_PAYLOAD_SIZE;
            p[1 + used] = 0x5A;
            const std::uint16_t sum = PacketChecksum(p.data());
            p[DATA_CHECKSUM_OFFSET] = static_cast<std::uint8_t>(sum >> 8);
            p[DATA_CHECKSUM_OFFSET + 1] = static_cast<std::uint8_t>(sum);
            break;
        }
    }
    return p;
}

// The receiver leads and this host only answers. Without until it returns once the session ends;
// with it, it keeps answering until the condition holds after an end. The limit runs on the host's
// own clock.
void CMiniHost::Play(IHostEnd& host, std::chrono::milliseconds limit,
                     const std::function<bool()>& until) {
    const auto end = host.Now() + limit;
    std::uint32_t next = 0, lastSent = 0;
    bool connected = false;
    host.Send(CMD_CONNECT_REQ);
    while (host.Now() < end) {
        if (bEnded && until && until()) return;
        const int b = host.Read(55ms);
        if (b < 0) {
            if (!connected) host.Send(CMD_CONNECT_REQ);
            continue;
        }
        // The switch sees the code with the mask bits set, while received records the byte as it
        // came.
        const std::uint8_t code = static_cast<std::uint8_t>(b) | CMD_RECEIVED_MASK;
        // A slow answer makes this host call again, as a real one does; the receiver's
        // answer to that second call is timing, not behaviour, and is left out.
        if (!(code == CMD_CONNECT_ACK && connected)) {
            char text[16];
            std::snprintf(text, sizeof text, "%02X", b);
            if (!received.empty()) received += ' ';
            received += text;
        }
        switch (code) {
            case CMD_CONNECT_ACK:
                if (!connected) host.Send(CMD_CONNECT_RE_ACK);
                connected = true;
                break;
            case CMD_HEADER_REQ:
                host.Send(header);
                next = 0;
                break;
            case CMD_HEADER_ACK:
            case CMD_HEADER_NACK:
                host.Send(CMD_HEADER_TRANSFER_ACK);
                break;
            case CMD_DATA_REQ:
                lastSent = next;
                host.Send(Packet(next));
                // Moves on before the answer is known, and wraps to 0 after the last packet.
                next =
                    next == LastPacketIndex(static_cast<std::uint32_t>(data.size())) ? 0 : next + 1;
                break;
            case CMD_DATA_NACK:
                // Undoes that step: if packet 1 was refused, next is already 2 and goes back to 1.
                // The packet itself goes out only at the next data request.
                next = lastSent;
                host.Send(CMD_DATA_TRANSFER_ACK);
                break;
            case CMD_DATA_ACK:
                host.Send(CMD_DATA_TRANSFER_ACK);
                break;
            case CMD_TERMINATE_REQ:
            case CMD_TERMINATE_FAIL_REQ:
                host.Send(CMD_TERMINATE_ACK);
                // Set for a failed end as well, so it says the session is over, not that it
                // succeeded.
                bEnded = true;
                if (!until) return;
                break;
            default:
                break;  // noise
        }
    }
}
