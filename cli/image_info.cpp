#include "image_info.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "image_file.h"
#include "protocol.h"
#include "sha256.h"
#include "upgrade_image.h"

namespace {
constexpr std::uint32_t CHUNK_SIZE = 1 << 20;  // the digest reads in pieces; a transfer reads whole
}

std::string CImageInfo::OpenReason(const std::string& path, int err) {
    if (err == EWOULDBLOCK) return "another program holds " + path + " open";
    // What the name is, rather than the errno the refusal of a non-file was given.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return path + " is a directory, not an image file";
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            return path + " is a device, not an image file";
        if (S_ISFIFO(st.st_mode)) return path + " is a FIFO, not an image file";
        if (S_ISSOCK(st.st_mode)) return path + " is a socket, not an image file";
    }
    return path + ": " + std::strerror(err);
}

int CImageInfo::Refuse(const char* message, const std::string& detail) {
    m_strMessage = message;
    m_strDetail = detail;
    return 0;
}

const char* CImageInfo::Kind() const {
    return m_nMagic == MAGIC_BOOT_UPGRADE ? "Boot upgrade code file" : "IRD upgrade code file";
}

int CImageInfo::Load(const std::string& path) {
    CImageFile file;
    if (!file.Open(path)) return Refuse(MSG_OPEN_ERROR, OpenReason(path, file.LastErrno()));
    std::uint8_t header[IMAGE_HEADER_SIZE];
    const long long headerRead = file.Read(header, IMAGE_HEADER_SIZE);
    if (headerRead < 0) return Refuse(MSG_READ_REFUSED, std::strerror(file.LastErrno()));
    if (headerRead < IMAGE_HEADER_SIZE) return Refuse(MSG_READ_ERROR, "");
    m_nMagic = ReadLe32(header + IMAGE_MAGIC_OFFSET);
    if (!IsKnownMagic(m_nMagic)) return Refuse(MSG_BAD_MAGIC, "");
    const std::uint32_t dataSize = ReadLe32(header + IMAGE_SIZE_OFFSET);
    const long long length = file.GetLength();
    if (length < 0) return Refuse(MSG_READ_REFUSED, std::strerror(file.LastErrno()));
    if (static_cast<unsigned long long>(length) !=
        static_cast<unsigned long long>(dataSize) + IMAGE_HEADER_SIZE) {
        return Refuse(MSG_BAD_SIZE, "");
    }
    if (dataSize > MAX_IMAGE_DATA_SIZE) return Refuse(MSG_TOO_LARGE, "");
    m_nDataSize = dataSize;
    m_nPackets = LastPacketIndex(dataSize) + 1;
    m_nExpectedSeconds = ::ExpectedSeconds(dataSize);

    std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[CHUNK_SIZE]);
    if (!chunk) return Refuse(MSG_MALLOC_ERROR, "");
    if (!file.Seek(IMAGE_HEADER_SIZE))
        return Refuse(MSG_SEEK_REFUSED, std::strerror(file.LastErrno()));
    CSha256 digest;
    CSha256 fileDigest;
    fileDigest.Add(header, IMAGE_HEADER_SIZE);
    std::uint32_t left = dataSize;
    while (left > 0) {
        const std::uint32_t want = left < CHUNK_SIZE ? left : CHUNK_SIZE;
        const long long got = file.Read(chunk.get(), want);
        if (got < 0) return Refuse(MSG_READ_REFUSED, std::strerror(file.LastErrno()));
        if (got == 0) return Refuse(MSG_LREAD_ERROR, "");
        digest.Add(chunk.get(), static_cast<std::size_t>(got));
        fileDigest.Add(chunk.get(), static_cast<std::size_t>(got));
        left -= static_cast<std::uint32_t>(got);
    }
    m_strDigest = digest.FinishHex();
    m_strFileDigest = fileDigest.FinishHex();
    return 1;
}
