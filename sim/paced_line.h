#pragma once
// The timing of a serial line at a given rate (8N1, 10 bits a character), both ways: a byte
// taken from the pseudo-terminal reaches the receiver only one character time after the one
// before it, the simulated UART takes no more than its FIFO holds ahead of the line, and reply
// bytes leave one character time apart. At rate 0 the line is unpaced: everything is due at
// once. Times are the caller's (SimTime); it reads no clock and does no I/O.
//
// Thread safety: none; the simulator's thread alone uses it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim_time.h"

class CPacedLine {
public:
    void SetBaud(int nBaud);
    bool Paced() const { return m_byteTime.count() > 0; }

    // How many bytes the UART may take from the pseudo-terminal at now (0 while its FIFO is
    // full), and when it may take more.
    std::size_t Room(SimTime now) const;
    SimTime RoomAt() const;
    // Bytes taken from the pseudo-terminal at now.
    void Arrived(const std::uint8_t* bytes, std::size_t count, SimTime now);
    // The bytes whose last bit has arrived by now, the oldest first, as one run: bytes points
    // at them and the count is returned (0: none yet). Unpaced, that is everything taken so
    // far; paced, one byte at a time. Valid until the next call that changes the line.
    std::size_t Due(SimTime now, const std::uint8_t*& bytes) const;
    // The receiver has taken the first count bytes of Due's (or Complete's) run.
    void Consume(std::size_t count);
    bool Holding() const { return m_rxHead < m_rxNow.size() || !m_rx.empty(); }
    std::size_t Held() const { return m_rxNow.size() - m_rxHead + m_rx.size(); }
    // Copies every byte whose last bit has arrived by now, at most max, the oldest first, for a
    // reader that takes a line's bytes in bulk rather than as they come; left held until
    // Consume says how many were taken.
    std::size_t Complete(SimTime now, std::uint8_t* bytes, std::size_t max) const;
    // When the last byte held will have arrived whole: SimTime(0) when unpaced bytes are held
    // (due already), SimTime::max() when none are.
    SimTime LastDue() const;

    // Reply bytes to send from now on.
    void Queue(const std::vector<std::uint8_t>& bytes, SimTime now);
    // Copies the reply bytes whose turn has come by now into bytes, at most max of them, the
    // oldest first: everything queued when unpaced, one byte at a time when paced. Left queued
    // until Sent says how many have gone.
    std::size_t Sendable(SimTime now, std::uint8_t* bytes, std::size_t max) const;
    void Sent(std::size_t count);

    // The earliest time at which Due or Sendable will have a byte, or SimTime::max().
    SimTime NextDue() const;

private:
    struct Timed {
        SimTime due;
        std::uint8_t byte;
    };
    SimTime m_byteTime{0};
    SimTime m_rxFree{0};  // line time of the last byte received
    SimTime m_txFree{0};  // line time of the last byte sent
    std::deque<Timed> m_rx, m_tx;
    // Unpaced bytes are due the moment they arrive: kept as they came, without a time each, so
    // the receiver can take a whole packet in one go. Always older than anything in m_rx.
    std::vector<std::uint8_t> m_rxNow;
    std::size_t m_rxHead = 0;  // the first byte of m_rxNow not yet taken
};
