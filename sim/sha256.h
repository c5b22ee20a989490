#pragma once
// SHA-256 of a byte stream, for the digest the simulator prints of each received image (so it
// can be checked against sha256sum of the file that was sent).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class CSha256 {
public:
    CSha256();
    void Add(const std::uint8_t* data, size_t size);
    std::array<std::uint8_t, 32> Finish();  // ends the stream; Add again only after Reset
    void Reset();

    // The digest of one buffer in lower-case hex, as sha256sum prints it.
    static std::string Hex(const std::uint8_t* data, size_t size);

private:
    void Block(const std::uint8_t* block);

    std::uint32_t m_state[8];
    std::uint8_t m_buffer[64];
    size_t m_nBuffered = 0;
    std::uint64_t m_nTotal = 0;
};
