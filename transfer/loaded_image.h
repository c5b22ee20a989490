#pragma once
// CLoadedImage: an upgrade image read from its file once, checked as a transfer checks it at
// load, and never written again. Every engine of a run sends from the same one, and a front
// end describes it (digest, size) from the same bytes, so what is reported is what is sent,
// whatever happens to the file afterwards.
//
// Thread safety: immutable once Load returned; any thread may read it, and it lives as long as
// its last holder.

#include <cstdint>
#include <memory>
#include <string>

#include "image_checks.h"
#include "protocol.h"

class CLoadedImage {
public:
    // Reads and checks the image at path: the image, or null with refusal saying why (the
    // texts of messages.h, the system's reason beside them). Totals are checked before the
    // data is read, so a file too large is refused without reading it.
    static std::shared_ptr<const CLoadedImage> Load(const std::string& path,
                                                    ImageRefusal& refusal);

    const std::uint8_t* Header() const { return m_header; }
    // The data behind the header, DataSize() bytes (never null, even for an empty image).
    const std::uint8_t* Data() const { return m_pData.get(); }
    std::uint32_t DataSize() const { return m_nDataSize; }
    std::uint32_t Magic() const;

private:
    CLoadedImage() = default;

    std::uint8_t m_header[IMAGE_HEADER_SIZE] = {};
    std::unique_ptr<std::uint8_t[]> m_pData;
    std::uint32_t m_nDataSize = 0;
};
