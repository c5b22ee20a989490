#pragma once
// How often the host sent a code, as the simulated receiver logged it.

#include <cstdint>
#include <vector>

#include "sim/sim_log.h"

inline int HostCodeCount(const std::vector<SimLogEntry>& log, std::uint8_t code) {
    int count = 0;
    for (const SimLogEntry& entry : log)
        count +=
            entry.dir == SimDir::HostToIrd && entry.kind == SimLogEntry::Code && entry.code == code;
    return count;
}
