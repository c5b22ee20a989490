#pragma once
// CSha256: the SHA-256 digest (FIPS 180-4) of a byte stream, so that an image can be compared
// with what a receiver stored or with sha256sum of the file: quorvel-send --info and the
// simulator print it.
//
// Thread safety: none; one object per digest (BytesTaken: any thread).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class CSha256 {
public:
    CSha256();
    void Add(const std::uint8_t* data, size_t size);
    std::array<std::uint8_t, 32> Finish();  // ends the stream; Add again only after Reset
    // Finish, as 64 lower-case hex digits.
    std::string FinishHex();
    void Reset();

    // The digest of one buffer in lower-case hex, as sha256sum prints it.
    static std::string Hex(const std::uint8_t* data, size_t size);
    // Bytes of the streams that every digest of this process has finished so far (any
    // thread): how many passes over an image a run makes.
    static std::uint64_t BytesTaken();

private:
    void Block(const std::uint8_t* block);

    std::uint32_t m_state[8];
    std::uint8_t m_buffer[64];
    size_t m_nBuffered = 0;
    std::uint64_t m_nTotal = 0;
};
