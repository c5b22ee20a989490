// The names of the control codes and which side sends each, over every byte value.
#include "transfer/code_names.h"

#include <gtest/gtest.h>

#include <string>

#include "transfer/protocol.h"

namespace {

struct NamedCode {
    std::uint8_t code;
    const char* name;
    bool bReceiver;
};

constexpr NamedCode CODES[] = {
    {CMD_CONNECT_REQ, "CMD_CONNECT_REQ", false},
    {CMD_CONNECT_ACK, "CMD_CONNECT_ACK", true},
    {CMD_HEADER_REQ, "CMD_HEADER_REQ", true},
    {CMD_HEADER_ACK, "CMD_HEADER_ACK", true},
    {CMD_HEADER_NACK, "CMD_HEADER_NACK", true},
    {CMD_HEADER_TRANSFER_ACK, "CMD_HEADER_TRANSFER_ACK", false},
    {CMD_DATA_REQ, "CMD_DATA_REQ", true},
    {CMD_DATA_ACK, "CMD_DATA_ACK", true},
    {CMD_DATA_NACK, "CMD_DATA_NACK", true},
    {CMD_DATA_TRANSFER_ACK, "CMD_DATA_TRANSFER_ACK", false},
    {CMD_TERMINATE_REQ, "CMD_TERMINATE_REQ", true},
    {CMD_TERMINATE_FAIL_REQ, "CMD_TERMINATE_FAIL_REQ", true},
    {CMD_TERMINATE_ACK, "CMD_TERMINATE_ACK", false},
    {CMD_CONNECT_RE_ACK, "CMD_CONNECT_RE_ACK", false},
};

// Every byte: a code has its own name and side; any other byte (0xEE, the masked forms 0xC1..,
// noise) has no name and is no receiver code.
TEST(CodeNames, EachCodeItsNameAndNoOtherByteAName) {
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        const NamedCode* known = nullptr;
        for (const NamedCode& c : CODES)
            if (c.code == byte) known = &c;
        SCOPED_TRACE("byte " + std::to_string(b));
        if (known != nullptr) {
            ASSERT_NE(CodeName(byte), nullptr);
            EXPECT_STREQ(CodeName(byte), known->name);
            EXPECT_EQ(IsReceiverCode(byte), known->bReceiver);
        } else {
            EXPECT_EQ(CodeName(byte), nullptr);
            EXPECT_FALSE(IsReceiverCode(byte));
        }
    }
}

}  // namespace
