#pragma once
// The names of the protocol's control codes, for traces, logs and JSON, and which of them a
// receiver sends.

#include <cstdint>

// "CMD_DATA_REQ" for 0xE7 and so on; nullptr for a byte that is no control code.
const char* CodeName(std::uint8_t code);

// true for the codes a receiver sends (the host reacts to no others).
bool IsReceiverCode(std::uint8_t code);
