#include "image_info.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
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

std::string CImageInfo::Sending(const std::string& shownName) const {
    char figures[160];
    std::snprintf(figures, sizeof figures, ", %u bytes of data in %u packets, file SHA-256 ",
                  m_nDataSize, m_nPackets);
    return "Sending " + shownName + ": " + Kind() + figures + m_strFileDigest;
}

std::string CImageInfo::KindMismatch(const std::string& path, const std::string& shownName) const {
    const size_t dot = path.find_last_of("./\\");
    if (dot == std::string::npos || path[dot] != '.') return "";
    std::string extension = path.substr(dot);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::uint32_t named = 0;
    if (extension == ".auc") named = MAGIC_IRD_UPGRADE;
    if (extension == ".buc") named = MAGIC_BOOT_UPGRADE;
    if (named == 0 || named == m_nMagic) return "";
    const char* namedKind =
        named == MAGIC_BOOT_UPGRADE ? "Boot upgrade code file" : "IRD upgrade code file";
    char magic[16];
    std::snprintf(magic, sizeof magic, "0x%08x", m_nMagic);
    return "Warning: " + shownName + " is named " + extension + " (" + namedKind +
           "), but its magic " + magic + " is the " + Kind() + "'s; it is sent as its magic says";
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
