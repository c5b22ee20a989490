#pragma once
// The control codes looked up by value in CONTROL_CODES (protocol.h): their names, for traces,
// logs and JSON, and which side sends each. A receiver's byte is looked up as the host reads it,
// ORed with CMD_RECEIVED_MASK.

#include <cstdint>

// "CMD_DATA_REQ" for 0xE7 and so on; nullptr for a byte that is no control code.
const char* CodeName(std::uint8_t code);

// true for the codes a receiver sends (the host reacts to no others).
bool IsReceiverCode(std::uint8_t code);

// true for the codes the host writes (the only single bytes it writes).
bool IsHostCode(std::uint8_t code);
