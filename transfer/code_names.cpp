/*
 * One linear search of the table by exact byte, with no mask applied here, answers all three
 * queries.
 */
#include "code_names.h"

#include "protocol.h"

namespace {

const ControlCode* FindControlCode(std::uint8_t code) {
    for (const ControlCode& row : CONTROL_CODES)
        if (row.value == code) return &row;
    return nullptr;
}

}  // namespace

const char* CodeName(std::uint8_t code) {
    const ControlCode* row = FindControlCode(code);
    return row != nullptr ? row->name : nullptr;
}

bool IsReceiverCode(std::uint8_t code) {
    const ControlCode* row = FindControlCode(code);
    return row != nullptr && row->sender == CodeSender::Receiver;
}

// Not the opposite of IsReceiverCode: a byte with no row in the table gets false from both.
bool IsHostCode(std::uint8_t code) {
    const ControlCode* row = FindControlCode(code);
    return row != nullptr && row->sender == CodeSender::Host;
}
