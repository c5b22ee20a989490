/*
 * Gives each byte on a simulated serial line the time at which it is due. Incoming bytes enter
 * through Arrived, are looked at with Due or Complete and leave only with Consume; outgoing ones
 * go through Queue, Sendable and Sent in the same way. Without a rate, incoming bytes skip the
 * timed queue and are ready at once.
 */
#include "paced_line.h"

#include <algorithm>

namespace {

// Bytes the simulated UART may hold ahead of the line when paced.
constexpr int RX_FIFO_BYTES = 16;

}  // namespace

void CPacedLine::SetBaud(int nBaud) {
    // Ten bits per character in nanoseconds: 115200 baud gives 86805. Bytes already queued keep
    // their times.
    m_byteTime = nBaud > 0 ? SimTime(10'000'000'000LL / nBaud) : SimTime(0);
}

// All or nothing: 16 while the line is booked at most 16 character times ahead, otherwise 0.
// RoomAt gives the moment this turns.
std::size_t CPacedLine::Room(SimTime now) const {
    if (!Paced()) return SIZE_MAX;
    return m_rxFree <= now + m_byteTime * RX_FIFO_BYTES ? RX_FIFO_BYTES : 0;
}

SimTime CPacedLine::RoomAt() const {
    return Paced() ? m_rxFree - m_byteTime * RX_FIFO_BYTES : SimTime(0);
}

void CPacedLine::Arrived(const std::uint8_t* bytes, std::size_t count, SimTime now) {
    // Behind bytes still waiting for their time (the rate changed), a byte waits its turn.
    if (!Paced() && m_rx.empty()) {
        m_rxNow.insert(m_rxNow.end(), bytes, bytes + count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        SimTime due = now;
        // A byte is only complete one character time after the previous one.
        if (Paced()) {
            // On an idle line three bytes arriving together are due after one, two and three
            // character times.
            m_rxFree = std::max(now, m_rxFree) + m_byteTime;
            due = m_rxFree;
        }
        m_rx.push_back({due, bytes[i]});
    }
}

std::size_t CPacedLine::Due(SimTime now, const std::uint8_t*& bytes) const {
    // Unpaced bytes are older than the timed ones, because Arrived adds to m_rxNow only while m_rx
    // is empty.
    if (m_rxHead < m_rxNow.size()) {
        bytes = m_rxNow.data() + m_rxHead;
        return m_rxNow.size() - m_rxHead;
    }
    if (m_rx.empty() || m_rx.front().due > now) return 0;
    bytes = &m_rx.front().byte;
    return 1;
}

void CPacedLine::Consume(std::size_t count) {
    if (m_rxHead < m_rxNow.size()) {
        const std::size_t taken = std::min(m_rxNow.size() - m_rxHead, count);
        // Moving the head avoids shifting the rest on each call.
        m_rxHead += taken;
        count -= taken;
        if (m_rxHead == m_rxNow.size()) {
            m_rxNow.clear();
            m_rxHead = 0;
        }
    }
    // Complete's run may go on past the unpaced bytes into the timed ones.
    count = std::min(count, m_rx.size());
    m_rx.erase(m_rx.begin(), m_rx.begin() + static_cast<std::ptrdiff_t>(count));
}

std::size_t CPacedLine::Complete(SimTime now, std::uint8_t* bytes, std::size_t max) const {
    std::size_t n = std::min(max, m_rxNow.size() - m_rxHead);
    std::copy_n(m_rxNow.begin() + static_cast<std::ptrdiff_t>(m_rxHead), n, bytes);
    for (auto it = m_rx.begin(); n < max && it != m_rx.end() && it->due <= now; ++it)
        bytes[n++] = it->byte;
    return n;
}

SimTime CPacedLine::LastDue() const {
    if (!m_rx.empty()) return m_rx.back().due;
    // Zero means ready now; the maximum means nothing is waiting.
    return m_rxHead < m_rxNow.size() ? SimTime(0) : SimTime::max();
}

void CPacedLine::Queue(const std::vector<std::uint8_t>& bytes, SimTime now) {
    for (std::uint8_t b : bytes) {
        SimTime due = now;
        if (Paced()) {
            // Unlike a received byte, the first one sent is due at once and only the next waits a
            // character time.
            due = std::max(now, m_txFree);
            m_txFree = due + m_byteTime;
        }
        m_tx.push_back({due, b});
    }
}

std::size_t CPacedLine::Sendable(SimTime now, std::uint8_t* bytes, std::size_t max) const {
    std::size_t n = 0;
    for (auto it = m_tx.begin(); n < max && it != m_tx.end() && it->due <= now; ++it)
        bytes[n++] = it->byte;
    return n;
}

void CPacedLine::Sent(std::size_t count) {
    for (; count > 0 && !m_tx.empty(); --count) m_tx.pop_front();
}

// Both queues are emptied from the front, so their first entries decide.
SimTime CPacedLine::NextDue() const {
    SimTime due = SimTime::max();
    if (m_rxHead < m_rxNow.size()) return SimTime(0);
    if (!m_rx.empty()) due = std::min(due, m_rx.front().due);
    if (!m_tx.empty()) due = std::min(due, m_tx.front().due);
    return due;
}
