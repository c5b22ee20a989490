/*
 * Builds the outcome texts that carry numbers, from the caller's counts and the protocol's refusal
 * limit.
 */
#include "messages.h"

#include "protocol.h"

std::string IncompleteMessage(std::uint32_t nPacketsAcked, std::uint32_t nPacketCount,
                              bool bHeaderConfirmed) {
    // With 3 of 10 packets acknowledged and no header confirmed, the ending reads "(3 of 10
    // packets, without this image's header)."
    return std::string(MSG_INCOMPLETE_PREFIX) + " (" + std::to_string(nPacketsAcked) + " of " +
           std::to_string(nPacketCount) + " packets" +
           (bHeaderConfirmed ? "" : ", without this image's header") + ").";
}

std::string RefusalLimitDetail(std::uint32_t nPacket) {
    return "the receiver refused packet " + std::to_string(nPacket) + " " +
           std::to_string(MAX_REFUSALS) + " times in a row";
}

std::string NoProgressDetail(long long nSeconds) {
    return "the receiver kept sending codes, but no header or packet was newly acknowledged for " +
           std::to_string(nSeconds) + " s";
}
