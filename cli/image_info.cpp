/*
 * Loads an image once, keeps its figures and describes it in text. Load must succeed first: it
 * fills the figures and then starts the digest, which shares ownership of the same image. Sending
 * waits for that digest through FileDigest, while KindMismatch needs only the magic and can be
 * asked at once.
 */
#include "image_info.h"

#include <cctype>
#include <cstdio>
#include <utility>

#include "transfer/protocol.h"
#include "transfer/sha256.h"
#include "transfer/upgrade_image.h"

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
    return "Sending " + shownName + ": " + Kind() + figures + FileDigest();
}

std::string CImageInfo::KindMismatch(const std::string& path, const std::string& shownName) const {
    // Separators are searched for along with the dot, so a dot in a directory name does not count:
    // "v1.2/image" stops at the slash and gives no warning.
    const size_t dot = path.find_last_of("./\\");
    if (dot == std::string::npos || path[dot] != '.') return "";
    std::string extension = path.substr(dot);
    // tolower is undefined for negative values other than EOF, which a plain char above 0x7F can
    // be.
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

int CImageInfo::Load(const std::string& path, CImageDigest::Hold hold) {
    // Dropped first, so a refused load leaves no image or digest from an earlier one. Releasing
    // the last reference to a digest waits for its thread.
    m_pImage.reset();
    m_pFileDigest.reset();
    ImageRefusal refused;
    std::shared_ptr<const CLoadedImage> image = CLoadedImage::Load(path, refused);
    if (!image) return Refuse(refused.message, refused.detail);
    m_nMagic = image->Magic();
    m_nDataSize = image->DataSize();
    // The last index counts from zero, hence the one added.
    m_nPackets = LastPacketIndex(m_nDataSize) + 1;
    m_nExpectedSeconds = ::ExpectedSeconds(m_nDataSize);
    m_pImage = std::move(image);
    m_pFileDigest = std::make_shared<CImageDigest>(m_pImage, std::move(hold));
    return 1;
}

std::string CImageInfo::DataDigest() const {
    return m_pImage ? CSha256::Hex(m_pImage->Data(), m_pImage->DataSize()) : std::string();
}

const std::string& CImageInfo::FileDigest() const {
    // Static, because the returned reference must outlive the call.
    static const std::string none;
    return m_pFileDigest ? m_pFileDigest->Wait() : none;
}

bool CImageInfo::DigestReady() const {
    // Without an image FileDigest returns the empty text at once, so that counts as ready.
    return !m_pFileDigest || m_pFileDigest->Ready();
}
