#pragma once
// The faults a simulated line carries, each by kind and rate: one catalogue for the faulty-line
// test's table and the soak's profiles, so that both set and name a fault alike.

#include <string>

#include "sim/sim_options.h"

enum class LineFault {
    Clean,
    HostNoise,       // per host byte: one bit flipped
    HostDrops,       // per host byte: lost
    PacketLoss,      // per packet: lost whole
    ReplyNoise,      // per reply: an unrecognised byte before it
    ReplyChanged,    // per reply: changed into another byte
    ReplyDrops,      // per reply: lost
    ReplyDoubled,    // per reply: sent twice
    Nacks,           // per good packet: refused
    Restarts,        // per accepted packet: the receiver restarts
    StopsAnswering,  // rate: the packets answered before the receiver says nothing more
    Mixed,  // host noise 3e-4, host drops 1e-4, NACKs 0.05 and the three reply faults at rate
};

struct LineFaults {
    LineFault kind = LineFault::Clean;
    double rate = 0;

    // Sets the fault on options; the rest of them is left as it is.
    void Apply(SimOptions& options) const;
    // "clean", "host noise 1e-4", "packet loss 0.2", "stops answering after 7".
    std::string Name() const;
    // The name as one identifier, for a test's name: "HostNoise1e_4".
    std::string Identifier() const;
};
