#pragma once
// The arithmetic of an upgrade image: header fields, packet count, packets and the time
// estimate. Pure functions, shared by the engine, the receiver simulator and the front ends.

#include <cstdint>
#include <string>

#include "messages.h"
#include "protocol.h"

// Reads a little-endian u32 of the image header.
std::uint32_t ReadLe32(const std::uint8_t* bytes);
// Writes a little-endian u32 (for tools that make images).
void WriteLe32(std::uint8_t* bytes, std::uint32_t value);

// 1 when the header's magic is one of the two kinds.
int IsKnownMagic(std::uint32_t magic);

// Index of the final packet: dataSize / 1021, held in 16 bits.
std::uint32_t LastPacketIndex(std::uint32_t dataSize);

// Seconds the transfer is expected to take (unsigned 32-bit arithmetic, truncating division).
std::uint32_t ExpectedSeconds(std::uint32_t dataSize);

// Minutes and seconds "%02d:%02ld", the minutes not wrapped into hours.
std::string FormatMinutesSeconds(std::uint32_t seconds);

// Fills a 1024-byte packet for index k of an image of dataSize bytes at data: the mark, the
// payload (zero-filled behind the final packet's data), the payload sum high byte first. Never
// reads outside data, and never takes more than 1021 bytes.
void FillDataPacket(std::uint8_t* packet, const std::uint8_t* data, std::uint32_t dataSize,
                    std::uint32_t index, std::uint32_t lastPacket);

// The payload sum: bytes 1..1021 of a packet, modulo 65536.
std::uint16_t PacketChecksum(const std::uint8_t* packet);
