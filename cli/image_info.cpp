#include "image_info.h"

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

int CImageInfo::Load(const std::string& path) {
    m_pImage.reset();
    ImageRefusal refused;
    std::shared_ptr<const CLoadedImage> image = CLoadedImage::Load(path, refused);
    if (!image) return Refuse(refused.message, refused.detail);
    m_nMagic = image->Magic();
    m_nDataSize = image->DataSize();
    m_nPackets = LastPacketIndex(m_nDataSize) + 1;
    m_nExpectedSeconds = ::ExpectedSeconds(m_nDataSize);

    CSha256 digest;
    digest.Add(image->Data(), m_nDataSize);
    CSha256 fileDigest;
    fileDigest.Add(image->Header(), IMAGE_HEADER_SIZE);
    fileDigest.Add(image->Data(), m_nDataSize);
    m_strDigest = digest.FinishHex();
    m_strFileDigest = fileDigest.FinishHex();
    m_pImage = std::move(image);
    return 1;
}
