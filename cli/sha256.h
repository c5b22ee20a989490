#pragma once
// CSha256: the SHA-256 digest (FIPS 180-4), so an image's data can be compared with what a
// receiver stored or with `tail -c +65 image.auc | sha256sum`.
//
// Thread safety: none; one object per digest.

#include <cstddef>
#include <cstdint>
#include <string>

class CSha256 {
public:
    CSha256();
    void Update(const std::uint8_t* data, std::size_t length);
    // The digest as 64 lower-case hex digits. Ends the digest: no Update after it.
    std::string HexDigest();

private:
    void Block(const std::uint8_t* block);

    std::uint32_t m_state[8];
    std::uint8_t m_buffer[64];
    std::size_t m_nBuffered = 0;
    std::uint64_t m_nLength = 0;
};
