/*
 * Decides whether an open file can be sent as an image and puts the failure into words.
 * CheckImageHeader judges the first bytes and the file's length, and ReadImageData then fetches
 * the data using the size it reported. Both stop at the first failure, and an empty ImageRefusal
 * means accepted.
 */
#include "image_checks.h"

#include <cerrno>
#include <cstring>

#include "messages.h"
#include "protocol.h"
#include "upgrade_image.h"

namespace {

ImageRefusal Refuse(const char* message, std::string detail = {}) {
    ImageRefusal refusal;
    refusal.message = message;
    refusal.detail = std::move(detail);
    return refusal;
}

// Call it straight after the failing file call, since a later refused call would replace the errno
// it reads.
ImageRefusal Refused(const char* message, const CImageFile& file) {
    return Refuse(message, std::strerror(file.LastErrno()));
}

}  // namespace

std::string OpenRefusalReason(const std::string& path, int err) {
    if (err == EWOULDBLOCK) return "another program holds " + path + " open";
    if (err == EINVAL) return path + ": not a regular file";
    return path + ": " + std::strerror(err);
}

ImageRefusal CheckImageHeader(CImageFile& file, std::uint8_t* header, std::uint32_t& dataSize) {
    const long long headerRead = file.Read(header, IMAGE_HEADER_SIZE);
    // A refused read carries the system's reason; a file that merely ends early has none to give.
    if (headerRead < 0) return Refused(MSG_READ_REFUSED, file);
    if (headerRead < IMAGE_HEADER_SIZE) return Refuse(MSG_READ_ERROR);
    if (!IsKnownMagic(ReadLe32(header + IMAGE_MAGIC_OFFSET))) return Refuse(MSG_BAD_MAGIC);
    dataSize = ReadLe32(header + IMAGE_SIZE_OFFSET);
    const long long length = file.GetLength();
    if (length < 0) return Refused(MSG_READ_REFUSED, file);
    // The sum is made in 64 bits: a dataSize of 4,294,967,295 plus 64 would wrap to 63 in 32.
    if (static_cast<unsigned long long>(length) !=
        static_cast<unsigned long long>(dataSize) + IMAGE_HEADER_SIZE) {
        return Refuse(MSG_BAD_SIZE);
    }
    // Beyond this the final packet index no longer fits its 16 bits and the receiver would be
    // told of a different image than it gets.
    if (dataSize > MAX_IMAGE_DATA_SIZE) return Refuse(MSG_TOO_LARGE);
    return {};
}

ImageRefusal ReadImageData(CImageFile& file, std::uint8_t* buffer, std::uint32_t count) {
    if (!file.Seek(IMAGE_HEADER_SIZE)) return Refused(MSG_SEEK_REFUSED, file);
    const long long got = file.Read(buffer, count);
    if (got < 0) return Refused(MSG_READ_REFUSED, file);
    if (static_cast<unsigned long long>(got) < count) return Refuse(MSG_LREAD_ERROR);
    return {};
}

