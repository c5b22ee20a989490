#pragma once
// Upgrade images for tests, written into a private temporary directory that goes with the
// object.

#include <cstdint>
#include <string>
#include <vector>

#include "transfer/protocol.h"

class CTestImages {
public:
    CTestImages();
    ~CTestImages();
    CTestImages(const CTestImages&) = delete;
    CTestImages& operator=(const CTestImages&) = delete;

    const std::string& Dir() const { return m_dir; }

    // Deterministic, position-dependent bytes, so that a shifted or repeated packet shows.
    static std::vector<std::uint8_t> Pattern(std::uint32_t size, std::uint32_t seed = 1);
    // The 64-byte header for an image: magic, data size, and recognisable opaque bytes.
    static std::vector<std::uint8_t> Header(std::uint32_t magic, std::uint32_t dataSize);

    // Writes header + data to name; returns the full path.
    std::string Write(const std::string& name, const std::vector<std::uint8_t>& header,
                      const std::vector<std::uint8_t>& data);
    // A valid image of the given kind holding data.
    std::string WriteImage(const std::string& name, const std::vector<std::uint8_t>& data,
                           std::uint32_t magic = MAGIC_IRD_UPGRADE);
    // Raw bytes, for files that are no image at all.
    std::string WriteRaw(const std::string& name, const std::vector<std::uint8_t>& bytes);
    // A file of the header followed by a hole up to dataSize bytes (sparse: costs no disk).
    std::string WriteSparse(const std::string& name, std::uint32_t magic, std::uint32_t dataSize);

private:
    std::string m_dir;
};

// Number of descriptors this process holds now (to prove a file was closed).
int OpenDescriptorCount();
