// Data packets and the image arithmetic, without a line.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "test_image.h"
#include "transfer/upgrade_image.h"

namespace {

// Builds one packet as the host would for an image of exactly these bytes. The last index is
// derived from the size here, so tests that need a mismatched last index call FillDataPacket
// directly.
std::array<std::uint8_t, DATA_PACKET_SIZE> Packet(const std::vector<std::uint8_t>& data,
                                                  std::uint32_t index) {
    std::array<std::uint8_t, DATA_PACKET_SIZE> packet;
    packet.fill(0xCC);  // whatever was there before must not survive
    const auto size = static_cast<std::uint32_t>(data.size());
    FillDataPacket(packet.data(), data.data(), size, index, LastPacketIndex(size));
    return packet;
}

// Reads the checksum from the two bytes after the mark and the 1021 payload bytes, high byte
// first.
std::uint16_t StoredSum(const std::array<std::uint8_t, DATA_PACKET_SIZE>& p) {
    return static_cast<std::uint16_t>(p[1022] << 8 | p[1023]);
}

}  // namespace

// The sum covers the payload but not the mark: 0x61 + 0x62 + 0x63 = 0x126, stored as 01 26.
TEST(DataPacket, ThreeBytesAbc) {
    auto p = Packet({0x61, 0x62, 0x63}, 0);
    EXPECT_EQ(p[0], 0x47);
    EXPECT_EQ(p[1], 0x61);
    EXPECT_EQ(p[2], 0x62);
    EXPECT_EQ(p[3], 0x63);
    for (int i = 4; i < 1022; ++i) ASSERT_EQ(p[i], 0) << "offset " << i;
    EXPECT_EQ(p[1022], 0x01);
    EXPECT_EQ(p[1023], 0x26);
}

// 1021 * 255 = 260355, which overflows 16 bits. The low 16 bits are 0xF903, so the test pins both
// the truncation and the byte order.
TEST(DataPacket, AllFfPayloadChecksumIsHighByteFirst) {
    std::vector<std::uint8_t> data(1021, 0xFF);
    data.push_back(0x00);  // two packets: the first full of FF
    auto p = Packet(data, 0);
    EXPECT_EQ(p[1022], 0xF9);
    EXPECT_EQ(p[1023], 0x03);
}

// The payload of packet k of an N-byte image: which data bytes it carries.
struct PacketCase {
    std::uint32_t size;
    std::uint32_t index;
    std::uint32_t expectedLastPacket;
    std::uint32_t dataBytes;  // carried from offset index * 1021
};

class PacketLayout : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketLayout, CarriesItsSliceThenZeros) {
    const PacketCase c = GetParam();
    const auto data = CTestImages::Pattern(c.size);
    EXPECT_EQ(LastPacketIndex(c.size), c.expectedLastPacket);
    auto p = Packet(data, c.index);
    ASSERT_EQ(p[0], DATA_PACKET_MARK);
    for (std::uint32_t i = 0; i < c.dataBytes; ++i)
        ASSERT_EQ(p[1 + i], data[c.index * 1021 + i]) << "payload byte " << i;
    for (std::uint32_t i = c.dataBytes; i < DATA_PAYLOAD_SIZE; ++i)
        ASSERT_EQ(p[1 + i], 0) << "filler byte " << i;
    std::uint32_t sum = 0;
    // Summed from the source data, not from the packet, so a misplaced slice cannot confirm
    // itself. The zero filler adds nothing, so the data bytes alone give the whole payload's sum.
    for (std::uint32_t i = 0; i < c.dataBytes; ++i) sum += data[c.index * 1021 + i];
    EXPECT_EQ(StoredSum(p), sum & 0xFFFF);
    EXPECT_EQ(PacketChecksum(p.data()), sum & 0xFFFF);
}

// The sizes sit around multiples of 1021. The last index is size / 1021 rounded down, so an exact
// multiple ends in a packet without data: 1021 bytes give last index 1, and packet 1 carries 0
// bytes. An empty image still has packet 0.
INSTANTIATE_TEST_SUITE_P(Sizes, PacketLayout,
                         ::testing::Values(PacketCase{0, 0, 0, 0}, PacketCase{1020, 0, 0, 1020},
                                           PacketCase{1021, 0, 1, 1021}, PacketCase{1021, 1, 1, 0},
                                           PacketCase{1022, 0, 1, 1021}, PacketCase{1022, 1, 1, 1},
                                           PacketCase{2042, 1, 2, 1021}, PacketCase{2042, 2, 2, 0},
                                           PacketCase{2045, 0, 2, 1021},
                                           PacketCase{2045, 1, 2, 1021},
                                           PacketCase{2045, 2, 2, 3}));

// 65535 * 1021 + 1020 = 66912255. One byte more would make the last index 65536, which no longer
// fits in 16 bits.
TEST(DataPacket, LargestImageHas65536PacketsAndItsFinalOneCarries1020Bytes) {
    const std::uint32_t size = MAX_IMAGE_DATA_SIZE;
    ASSERT_EQ(size, 66912255u);
    ASSERT_EQ(LastPacketIndex(size), 65535u);
    std::vector<std::uint8_t> data(size, 0x5A);
    // A value different from the rest shows exactly where the data ends in the packet.
    data[size - 1] = 0x01;
    auto p = Packet(data, 65535);
    EXPECT_EQ(p[1020], 0x01);  // the last data byte is payload byte 1019
    EXPECT_EQ(p[1021], 0x00);  // one byte of filler
    EXPECT_EQ(StoredSum(p), (1019u * 0x5A + 1) & 0xFFFF);
}

TEST(DataPacket, AnIndexPastTheDataNeverReadsOutsideTheBuffer) {
    // 16 bits of last index cannot describe a larger image; whatever index comes, the packet
    // stays inside the buffer. (Run under a sanitizer or valgrind this would show a stray read.)
    std::vector<std::uint8_t> data(3000, 0x11);
    std::array<std::uint8_t, DATA_PACKET_SIZE> p;
    // Offset 7 * 1021 = 7147 lies past the 3000 bytes, so the payload must be all zeros. An
    // unchecked unsigned 3000 - 7147 would wrap to a huge length.
    FillDataPacket(p.data(), data.data(), 3000, 7, 1);
    for (std::uint32_t i = 1; i < 1022; ++i) ASSERT_EQ(p[i], 0);
    // The last index passed is 1 although 3000 bytes really end in packet 2, so the copy length
    // has to be bounded by the size and not by comparing indexes.
    FillDataPacket(p.data(), data.data(), 3000, 2, 1);  // 2 * 1021 .. 3000: 958 bytes, not 1021
    EXPECT_EQ(p[958], 0x11);
    EXPECT_EQ(p[959], 0x00);
}

struct EstimateCase {
    std::uint32_t size;
    const char* text;
};

class Estimate : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(Estimate, MinutesAndSeconds) {
    EXPECT_EQ(FormatMinutesSeconds(ExpectedSeconds(GetParam().size)), GetParam().text);
}

// The text is whole seconds split by 60: 16:51 stands for 1011 seconds. An empty image still gets
// two seconds.
INSTANTIATE_TEST_SUITE_P(Sizes, Estimate,
                         ::testing::Values(EstimateCase{1500, "00:02"},
                                           EstimateCase{65536, "00:09"},
                                           EstimateCase{1000000, "02:01"},
                                           EstimateCase{8388608, "16:51"},
                                           EstimateCase{0, "00:02"}));

// The minutes field grows past two digits rather than being cut: 6000 / 60 = 100.
TEST(Estimate, MinutesAreNotWrappedIntoHours) {
    EXPECT_EQ(FormatMinutesSeconds(3600), "60:00");
    EXPECT_EQ(FormatMinutesSeconds(6000), "100:00");
}

// The lowest byte comes first, so 00 25 21 04 reads as 0x04212500. The reversed bytes read as
// 0x00252104, which must not pass as a known magic.
TEST(ImageHeader, LittleEndianFields) {
    const std::uint8_t bytes[4] = {0x00, 0x25, 0x21, 0x04};
    EXPECT_EQ(ReadLe32(bytes), MAGIC_IRD_UPGRADE);
    EXPECT_TRUE(IsKnownMagic(MAGIC_IRD_UPGRADE));
    EXPECT_TRUE(IsKnownMagic(MAGIC_BOOT_UPGRADE));
    const std::uint8_t swapped[4] = {0x04, 0x21, 0x25, 0x00};
    EXPECT_FALSE(IsKnownMagic(ReadLe32(swapped)));
}
