/*
 * Turns a fault kind and its rate into simulator options and into text, with one table row per
 * kind behind both. Apply writes the rate through the row's pointer to member, and handles the
 * kinds that have no such pointer in its switch. Name joins the row's text with the rate, and
 * Identifier is built from Name, so a changed row text changes both.
 */
#include "line_fault.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace {

struct FaultRow {
    LineFault kind;
    const char* name;
    double SimOptions::*rate;  // the simulator's rate the fault sets; none for the others
};

// In LineFault's order.
constexpr FaultRow FAULTS[] = {
    {LineFault::Clean, "clean", nullptr},
    {LineFault::HostNoise, "host noise", &SimOptions::dCorruptRate},
    {LineFault::HostDrops, "host drops", &SimOptions::dDropRate},
    {LineFault::PacketLoss, "packet loss", &SimOptions::dPacketDropRate},
    {LineFault::ReplyNoise, "reply noise", &SimOptions::dReplyNoiseRate},
    {LineFault::ReplyChanged, "reply changed", &SimOptions::dReplyCorruptRate},
    {LineFault::ReplyDrops, "reply drops", &SimOptions::dReplyDropRate},
    {LineFault::ReplyDoubled, "reply doubled", &SimOptions::dReplyDupRate},
    {LineFault::Nacks, "NACKs", &SimOptions::dNackRate},
    {LineFault::Restarts, "restarts", &SimOptions::dRestartRate},
    {LineFault::StopsAnswering, "stops answering after", nullptr},
    {LineFault::Mixed, "mixed", nullptr},
};
// Checks the number of rows, not their order: Row indexes by the enumerator's value, so each row
// must stand at its kind's position and Mixed must remain the last enumerator.
static_assert(std::size(FAULTS) == static_cast<size_t>(LineFault::Mixed) + 1);

const FaultRow& Row(LineFault kind) {
    return FAULTS[static_cast<size_t>(kind)];
}

// "1e-4", "5e-3", "0.2": as a person writes a rate.
std::string RateText(double rate) {
    char text[32];
    if (rate >= 0.1) {
        std::snprintf(text, sizeof text, "%g", rate);
    } else {
        // The small addend keeps a logarithm that comes out a hair low from being floored one too
        // far. For 0.005 the logarithm is about -2.3, the exponent -3 and the mantissa 5, giving
        // "5e-3". The rate must be above zero, as zero has no finite logarithm.
        const int exponent = static_cast<int>(std::floor(std::log10(rate) + 1e-9));
        std::snprintf(text, sizeof text, "%ge%d", rate / std::pow(10.0, exponent), exponent);
    }
    return text;
}

}  // namespace

void LineFaults::Apply(SimOptions& options) const {
    switch (kind) {
        case LineFault::Clean:
            return;
        case LineFault::StopsAnswering:
            // Here rate is a packet count, cut to a whole number, not a probability.
            options.nSilentAfter = static_cast<int>(rate);
            return;
        case LineFault::Mixed:
            options.dCorruptRate = 3e-4;
            options.dDropRate = 1e-4;
            options.dNackRate = 0.05;
            options.dReplyCorruptRate = rate;
            options.dReplyDropRate = rate;
            options.dReplyDupRate = rate;
            return;
        default:
            // A new kind whose row holds nullptr needs its own case above, or this would write
            // through a null pointer to member.
            options.*Row(kind).rate = rate;
            return;
    }
}

std::string LineFaults::Name() const {
    const FaultRow& row = Row(kind);
    if (kind == LineFault::Clean) return row.name;
    if (kind == LineFault::StopsAnswering)
        return std::string(row.name) + " " + std::to_string(static_cast<int>(rate));
    return std::string(row.name) + " " + RateText(rate);
}

std::string LineFaults::Identifier() const {
    std::string id;
    bool bWordStart = true;
    for (const char ch : Name()) {
        if (ch == ' ') {
            bWordStart = true;
            continue;
        }
        if (ch == '-' || ch == '.') {
            // The underscore does not begin a new word, and digits pass through toupper unchanged:
            // "packet loss 0.2" becomes "PacketLoss0_2".
            id += '_';
        } else {
            id += bWordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
        }
        bWordStart = false;
    }
    return id;
}
