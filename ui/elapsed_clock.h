#pragma once
// CElapsedClock: the counters of the window's elapsed-time clock and what a tick shows. The
// window owns the timer itself; this is what both renderings of the window do with its ticks.
// Toolkit-free.
//
// Thread safety: none; the window's thread only.

#include <string>

class CElapsedClock {
public:
    CElapsedClock() = default;

    // Zeroes the counters (every start of the clock does, before its first tick).
    void Start();
    // A tick of the timer nIDEvent. True when it counted (IDT_ELAPSED only); Text() then holds
    // what IDC_ELAPSED shows.
    bool Tick(int nIDEvent);
    // "%02d:%02ld" of minutes and seconds; the minutes are not wrapped into hours.
    std::string Text() const;

    int Sec() const { return m_nElapsedSec; }
    int Min() const { return m_nElapsedMin; }
    int Hour() const { return m_nElapsedHour; }

private:
    int m_nElapsedSec = 0;
    int m_nElapsedMin = 0;
    int m_nElapsedHour = 0;
};
