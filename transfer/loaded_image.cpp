/*
 * Turns a path into a shared, read-only image by opening the file, checking the header, then
 * allocating and filling the data buffer. Each failure returns null with refusal filled in, and
 * the local file object closes the file on every way out.
 */
#include "loaded_image.h"

#include <new>

#include "image_file.h"
#include "messages.h"
#include "upgrade_image.h"

std::shared_ptr<const CLoadedImage> CLoadedImage::Load(const std::string& path,
                                                       ImageRefusal& refusal) {
    refusal = {};
    CImageFile file;
    if (!file.Open(path)) {
        refusal.message = MSG_OPEN_ERROR;
        refusal.detail = OpenRefusalReason(path, file.LastErrno());
        return nullptr;
    }
    std::shared_ptr<CLoadedImage> image(new (std::nothrow) CLoadedImage);
    if (!image) {
        refusal.message = MSG_MALLOC_ERROR;
        return nullptr;
    }
    std::uint32_t dataSize = 0;
    // This must come before the allocation below: dataSize is the file's own claim until it has
    // been checked against the real length and the maximum.
    refusal = CheckImageHeader(file, image->m_header, dataSize);
    if (refusal) return nullptr;
    image->m_nDataSize = dataSize;
    // An empty image still gets a buffer: its one packet is built from it like any other.
    image->m_pData.reset(new (std::nothrow) std::uint8_t[dataSize == 0 ? 1 : dataSize]);
    if (!image->m_pData) {
        refusal.message = MSG_MALLOC_ERROR;
        return nullptr;
    }
    refusal = ReadImageData(file, image->m_pData.get(), dataSize);
    if (refusal) return nullptr;
    return image;
}

std::uint32_t CLoadedImage::Magic() const {
    return ReadLe32(m_header + IMAGE_MAGIC_OFFSET);
}
