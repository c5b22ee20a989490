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
    // The next byte whose last bit has arrived by now.
    bool Deliver(SimTime now, std::uint8_t& byte);
    bool Holding() const { return !m_rx.empty(); }

    // Reply bytes to send from now on.
    void Queue(const std::vector<std::uint8_t>& bytes, SimTime now);
    // The next reply byte whose turn has come by now.
    bool Send(SimTime now, std::uint8_t& byte);

    // The earliest time at which Deliver or Send will have a byte, or SimTime::max().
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
};
