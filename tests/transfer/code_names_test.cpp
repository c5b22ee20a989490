// The control-code table: its rows, the bytes they put on the line, and the look-ups by value
// that read it (corpus_codes_test.cpp checks the fuzz corpus script, its other reader).
#include "transfer/code_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "transfer/protocol.h"

namespace {

std::string Hex(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

const ControlCode* RowOf(std::uint8_t value) {
    const ControlCode* found = nullptr;
    for (const ControlCode& row : CONTROL_CODES)
        if (row.value == value) found = &row;
    return found;
}

TEST(ControlCodes, EachRowItsOwnValueAndName) {
    std::set<int> values;
    std::set<std::string> names;
    for (const ControlCode& row : CONTROL_CODES) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(values.insert(row.value).second) << "value used twice";
        EXPECT_TRUE(names.insert(row.name).second) << "name used twice";
        EXPECT_EQ(std::string(row.name).rfind("CMD_", 0), 0u);
        // The host ORs every received byte with the mask: a receiver code without that bit
        // would arrive as another byte.
        if (row.sender == CodeSender::Receiver) {
            EXPECT_NE(row.value & CMD_RECEIVED_MASK, 0);
        }
    }
}

// The bytes on the line, as the receiver's documentation gives them: the table must not move
// them. A code added to the table gets its row here.
struct PublishedCode {
    std::uint8_t constant;
    int value;
    CodeSender sender;
};

constexpr PublishedCode PUBLISHED[] = {
    {CMD_CONNECT_REQ, 0xE1, CodeSender::Host},
    {CMD_CONNECT_ACK, 0xE2, CodeSender::Receiver},
    {CMD_HEADER_REQ, 0xE3, CodeSender::Receiver},
    {CMD_HEADER_ACK, 0xE4, CodeSender::Receiver},
    {CMD_HEADER_NACK, 0xE5, CodeSender::Receiver},
    {CMD_HEADER_TRANSFER_ACK, 0xE6, CodeSender::Host},
    {CMD_DATA_REQ, 0xE7, CodeSender::Receiver},
    {CMD_DATA_ACK, 0xE8, CodeSender::Receiver},
    {CMD_DATA_NACK, 0xE9, CodeSender::Receiver},
    {CMD_DATA_TRANSFER_ACK, 0xEA, CodeSender::Host},
    {CMD_TERMINATE_REQ, 0xEB, CodeSender::Receiver},
    {CMD_TERMINATE_FAIL_REQ, 0xEC, CodeSender::Receiver},
    {CMD_TERMINATE_ACK, 0xED, CodeSender::Host},
    {CMD_CONNECT_RE_ACK, 0xEF, CodeSender::Host},
};

TEST(ControlCodes, TheBytesAsPublished) {
    ASSERT_EQ(std::size(CONTROL_CODES), std::size(PUBLISHED));
    for (const PublishedCode& code : PUBLISHED) {
        SCOPED_TRACE(Hex(code.value));
        EXPECT_EQ(code.constant, code.value);
        const ControlCode* row = RowOf(code.constant);
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(row->sender == code.sender);
    }
}

// Every byte: a code has its row's name and side; any other byte (0xEE, the masked forms
// 0xC1.., noise) has no name and is neither side's code.
TEST(ControlCodes, LookUpsAgreeWithTheTableOverEveryByte) {
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        SCOPED_TRACE(Hex(b));
        const ControlCode* row = RowOf(byte);
        if (row != nullptr) {
            ASSERT_NE(CodeName(byte), nullptr);
            EXPECT_STREQ(CodeName(byte), row->name);
            EXPECT_EQ(IsReceiverCode(byte), row->sender == CodeSender::Receiver);
            EXPECT_EQ(IsHostCode(byte), row->sender == CodeSender::Host);
        } else {
            EXPECT_EQ(CodeName(byte), nullptr);
            EXPECT_FALSE(IsReceiverCode(byte));
            EXPECT_FALSE(IsHostCode(byte));
        }
    }
}

}  // namespace
