/*
 * Counts one second a tick and carries full minutes over, for a text of minutes and seconds.
 */
#include "elapsed_clock.h"

#include <cstdio>

#include "transfer/control_ids.h"

void CElapsedClock::Start() {
    m_nElapsedSec = 0;
    m_nElapsedMin = 0;
    m_nElapsedHour = 0;
}

bool CElapsedClock::Tick(int nIDEvent) {
    if (nIDEvent != IDT_ELAPSED) return false;
    ++m_nElapsedSec;
    while (m_nElapsedSec >= 3600) {
        ++m_nElapsedHour;
        m_nElapsedSec -= 3600;
    }
    // The 60th tick after Start turns 60 seconds into 1 minute and 0 seconds, shown as "01:00".
    while (m_nElapsedSec >= 60) {
        ++m_nElapsedMin;
        m_nElapsedSec -= 60;
    }
    return true;
}

std::string CElapsedClock::Text() const {
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%02d:%02ld", m_nElapsedMin,
                  static_cast<long>(m_nElapsedSec));
    return buffer;
}
