// What the sender's trace makes of the bytes the link's tap saw.
#include "session/line_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"

namespace {

using D = CComPort::TapDirection;
using Bytes = std::vector<std::uint8_t>;

// An image header with only the magic and the data size set, both little-endian. The 0x55 filler
// stands in every other field, so a value read from the wrong offset shows up in the comparison.
Bytes Header(std::uint32_t magic, std::uint32_t dataSize) {
    Bytes header(IMAGE_HEADER_SIZE, 0x55);
    WriteLe32(header.data() + IMAGE_MAGIC_OFFSET, magic);
    WriteLe32(header.data() + IMAGE_SIZE_OFFSET, dataSize);
    return header;
}

// A full-size data packet whose checksum is stored high byte first: 0xFB69 goes in as FB, then 69.
// The payload is plain filler and says nothing of the packet's number or how much of it is data;
// those must come from the context.
Bytes Packet(std::uint16_t checksum) {
    Bytes packet(DATA_PACKET_SIZE, 0x33);
    packet[0] = DATA_PACKET_MARK;
    packet[DATA_CHECKSUM_OFFSET] = static_cast<std::uint8_t>(checksum >> 8);
    packet[DATA_CHECKSUM_OFFSET + 1] = static_cast<std::uint8_t>(checksum & 0xFF);
    return packet;
}

struct DecodeCase {
    // Also the suffix of the test's name, so it must be unique and hold only letters and digits.
    const char* name;
    D direction;
    Bytes bytes;
    CLineDecoder::Context context;
    std::vector<TransferEvent> events;  // the fields not named stay at their defaults
};

// GoogleTest finds this by the argument's namespace and prints the row's name in place of its raw
// bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, NamesWhatCrossedTheLine) {
    const DecodeCase& c = GetParam();
    const auto events = CLineDecoder::Decode(c.direction, c.bytes.data(),
                                             static_cast<unsigned>(c.bytes.size()), c.context);
    // An assertion rather than an expectation: with differing counts the loop below would index
    // past the end of the expected events.
    ASSERT_EQ(events.size(), c.events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        const TransferEvent& e = events[i];
        const TransferEvent& x = c.events[i];
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(e.nKind, x.nKind);
        EXPECT_EQ(e.nCode, x.nCode);
        EXPECT_EQ(e.nRaw, x.nRaw);
        EXPECT_EQ(e.nMagic, x.nMagic);
        EXPECT_EQ(e.nTotalBytes, x.nTotalBytes);
        EXPECT_EQ(e.nPacket, x.nPacket);
        EXPECT_EQ(e.nLength, x.nLength);
        EXPECT_EQ(e.nChecksum, x.nChecksum);
        EXPECT_EQ(e.nMicros, 0) << "the reporter stamps the time";
    }
}

// 2500 bytes: packets 0 and 1 full, the final packet 2 with 458.
CLineDecoder::Context AT(std::uint32_t index, std::uint32_t dataSize = 2500) {
    // The context is the current packet's index, the last index and the data size. A packet
    // carries 1021 data bytes, so 2500 - 2 * 1021 leaves 458 for packet 2, and 2042 - 2 * 1021
    // leaves 0.
    return {index, LastPacketIndex(dataSize), dataSize};
}

// Sent rows are told apart by the size of the write: one byte is a code, known or not, 64 bytes
// are a header, DATA_PACKET_SIZE bytes a packet, and the 700 of WriteCutShort a short write
// reported with its first byte. In the received rows nCode is the byte with bit 0x20 set, so 0xC7
// becomes 0xE7 and 0x41 becomes 0x61, while 0xE8 has the bit already and stays.
const DecodeCase CASES[] = {
    {"Code",
     D::Sent,
     {CMD_CONNECT_REQ},
     AT(0),
     {{.nKind = TransferEvent::EVENT_SENT, .nCode = CMD_CONNECT_REQ}}},
    {"NoCodeSent", D::Sent, {0x47}, AT(0), {{.nKind = TransferEvent::EVENT_SENT, .nCode = 0x47}}},
    {"Header",
     D::Sent,
     Header(MAGIC_BOOT_UPGRADE, 2500),
     AT(0),
     {{.nKind = TransferEvent::EVENT_HEADER,
       .nMagic = MAGIC_BOOT_UPGRADE,
       .nLength = 64,
       .nTotalBytes = 2500}}},
    {"FullPacket",
     D::Sent,
     Packet(0xFB69),
     AT(1),
     {{.nKind = TransferEvent::EVENT_PACKET, .nPacket = 1, .nLength = 1021, .nChecksum = 0xFB69}}},
    {"FinalPacket",
     D::Sent,
     Packet(0x00E2),
     AT(2),
     {{.nKind = TransferEvent::EVENT_PACKET, .nPacket = 2, .nLength = 458, .nChecksum = 0x00E2}}},
    // Data that fills its packets exactly still ends with a packet, holding nothing.
    {"EmptyFinalPacket",
     D::Sent,
     Packet(0),
     AT(2, 2042),
     {{.nKind = TransferEvent::EVENT_PACKET, .nPacket = 2, .nLength = 0, .nChecksum = 0}}},
    {"OnlyPacketOfAnEmptyImage",
     D::Sent,
     Packet(0),
     AT(0, 0),
     {{.nKind = TransferEvent::EVENT_PACKET, .nPacket = 0, .nLength = 0}}},
    {"WriteCutShort",
     D::Sent,
     Bytes(700, 0x47),
     AT(1),
     {{.nKind = TransferEvent::EVENT_SHORT, .nCode = 0x47, .nLength = 700}}},
    // Received: one event a byte, named after the mask, the byte kept as it came.
    {"ReceivedCode",
     D::Received,
     {CMD_DATA_REQ},
     AT(0),
     {{.nKind = TransferEvent::EVENT_RECEIVED, .nCode = CMD_DATA_REQ, .nRaw = CMD_DATA_REQ}}},
    {"ReceivedMaskedAndNoise",
     D::Received,
     {0xC7, 0x41, 0xE8},
     AT(0),
     {{.nKind = TransferEvent::EVENT_RECEIVED, .nCode = 0xE7, .nRaw = 0xC7},
      {.nKind = TransferEvent::EVENT_RECEIVED, .nCode = 0x61, .nRaw = 0x41},
      {.nKind = TransferEvent::EVENT_RECEIVED, .nCode = 0xE8, .nRaw = 0xE8}}},
    // Only writes are told by their size: 64 bytes read are 64 bytes from the receiver.
    {"ReceivedSixtyFourBytes", D::Received, Bytes(64, 0xE2), AT(0),
     std::vector<TransferEvent>(
         64, {.nKind = TransferEvent::EVENT_RECEIVED, .nCode = 0xE2, .nRaw = 0xE2})},
    {"Nothing", D::Sent, {}, AT(0), {}},
};

// The lambda names each test after its row, so a failure reads as FinalPacket, say, and not as a
// bare number.
INSTANTIATE_TEST_SUITE_P(Tap, Decode, ::testing::ValuesIn(CASES),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
