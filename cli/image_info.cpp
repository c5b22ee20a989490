#include "image_info.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "transfer/image_checks.h"
#include "transfer/image_file.h"
#include "transfer/protocol.h"
#include "transfer/sha256.h"
#include "transfer/upgrade_image.h"

namespace {
constexpr std::uint32_t CHUNK_SIZE = 1 << 20;  // the digest reads in pieces; a transfer reads whole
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
    if (!file.Open(path)) return Refuse(MSG_OPEN_ERROR, OpenRefusalReason(path, file.LastErrno()));
    std::uint8_t header[IMAGE_HEADER_SIZE] = {};
    std::uint32_t dataSize = 0;
    ImageRefusal refused = CheckImageHeader(file, header, dataSize);
    m_nMagic = ReadLe32(header + IMAGE_MAGIC_OFFSET);
    if (refused) return Refuse(refused.message, refused.detail);
    m_nDataSize = dataSize;
    m_nPackets = LastPacketIndex(dataSize) + 1;
    m_nExpectedSeconds = ::ExpectedSeconds(dataSize);

    CSha256 digest;
    CSha256 fileDigest;
    fileDigest.Add(header, IMAGE_HEADER_SIZE);
    refused = ReadImageDataInPieces(file, dataSize, CHUNK_SIZE,
                                    [&](const std::uint8_t* bytes, std::size_t count) {
                                        digest.Add(bytes, count);
                                        fileDigest.Add(bytes, count);
                                    });
    if (refused) return Refuse(refused.message, refused.detail);
    m_strDigest = digest.FinishHex();
    m_strFileDigest = fileDigest.FinishHex();
    return 1;
}
