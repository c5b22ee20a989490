#pragma once
// The checks of an upgrade image, in the order a transfer makes them, for every front end: the
// transfer loads with them and quorvel-send --info describes with them, so an image is refused
// for the same reason with the same words everywhere.

#include <cstdint>
#include <string>

#include "image_file.h"

// Why a check refused the image: one of the texts of messages.h, and the system's reason.
struct ImageRefusal {
    const char* message = nullptr;  // null: accepted
    std::string detail;
    explicit operator bool() const { return message != nullptr; }
};

// The system's reason why path did not open as an image (errno err), for the detail.
std::string OpenRefusalReason(const std::string& path, int err);

// Reads the 64-byte header into header and checks it against the file: a known magic, a length
// of exactly the data size plus the header, an image that fits 65,536 packets. dataSize is set
// when it was read.
ImageRefusal CheckImageHeader(CImageFile& file, std::uint8_t* header, std::uint32_t& dataSize);

// Reads the count data bytes behind the header into buffer, with one read.
ImageRefusal ReadImageData(CImageFile& file, std::uint8_t* buffer, std::uint32_t count);

