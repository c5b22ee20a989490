/*
 * Works out an image's packet index, time estimate and finished packets from its size and bytes,
 * keeping no state between calls. LastPacketIndex feeds the time estimate, and FillDataPacket
 * copies a payload before PacketChecksum adds it up.
 */
#include "upgrade_image.h"

#include <cstdio>
#include <cstring>

std::uint32_t ReadLe32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void WriteLe32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

int IsKnownMagic(std::uint32_t magic) {
    return magic == MAGIC_IRD_UPGRADE || magic == MAGIC_BOOT_UPGRADE ? 1 : 0;
}

// A size that is a multiple of 1021 still gets a further, empty final packet: 2042 bytes give
// index 2, after the full packets 0 and 1.
std::uint32_t LastPacketIndex(std::uint32_t dataSize) {
    return (dataSize / DATA_PAYLOAD_SIZE) % MAX_PACKET_COUNT;
}

std::uint32_t ExpectedSeconds(std::uint32_t dataSize) {
    // Unsigned 32-bit arithmetic with truncating divisions: the figure users have always been
    // shown, wrap included.
    const std::uint32_t last = LastPacketIndex(dataSize);
    // For 102,100 bytes last is 100: 132,164 / 14,400 gives 9, one whole 65,536 adds 2 and the
    // fixed part 2, so 13 seconds.
    return (dataSize + 300u * last + 64u) / 14400u + (dataSize / 65536u) * 2u + 2u;
}

std::string FormatMinutesSeconds(std::uint32_t seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02ld", static_cast<int>(seconds / 60),
                  static_cast<long>(seconds % 60));
    return text;
}

void FillDataPacket(std::uint8_t* packet, const std::uint8_t* data, std::uint32_t dataSize,
                    std::uint32_t index, std::uint32_t lastPacket) {
    std::memset(packet, 0, DATA_PACKET_SIZE);
    packet[0] = DATA_PACKET_MARK;
    // Widened first, since a large index times 1021 can pass 32 bits.
    const std::uint64_t offset = static_cast<std::uint64_t>(index) * DATA_PAYLOAD_SIZE;
    std::uint64_t n = 0;
    if (offset < dataSize) {
        // Of 2,000 bytes, packet 1 takes the 979 left from offset 1021; the memset leaves its last
        // 42 payload bytes zero.
        n = index == lastPacket ? dataSize - offset : DATA_PAYLOAD_SIZE;
        // An index past the real end (an image larger than 16 bits of packets could describe)
        // must still never take more than one payload or read past the buffer.
        if (n > DATA_PAYLOAD_SIZE) n = DATA_PAYLOAD_SIZE;
        if (offset + n > dataSize) n = dataSize - offset;
    }
    if (n > 0) std::memcpy(packet + 1, data + offset, static_cast<size_t>(n));
    const std::uint16_t sum = PacketChecksum(packet);
    packet[DATA_CHECKSUM_OFFSET] = static_cast<std::uint8_t>(sum >> 8);
    packet[DATA_CHECKSUM_OFFSET + 1] = static_cast<std::uint8_t>(sum & 0xFF);
}

std::uint16_t PacketChecksum(const std::uint8_t* packet) {
    std::uint32_t sum = 0;
    // The sum can reach 1021 * 255 = 260,355, so it is kept in 32 bits until the cut to 16, here
    // 63,747.
    for (std::uint32_t i = 1; i <= DATA_PAYLOAD_SIZE; ++i) sum += packet[i];
    return static_cast<std::uint16_t>(sum & 0xFFFF);
}
