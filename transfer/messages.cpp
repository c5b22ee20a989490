#include "messages.h"

std::string IncompleteMessage(std::uint32_t nPacketsAcked, std::uint32_t nPacketCount) {
    return std::string(MSG_INCOMPLETE_PREFIX) + " (" + std::to_string(nPacketsAcked) + " of " +
           std::to_string(nPacketCount) + " packets).";
}
