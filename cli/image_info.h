#pragma once
// CImageInfo: an upgrade image checked exactly as a transfer checks it at load (the same tests
// in the same order, the same messages), and described: kind, size, packets, the expected
// time and its digest. For quorvel-send --info, and for a run, which sends the very bytes that
// were described (Image()).
//
// The file's digest is computed once, on a thread of its own, from the moment Load returns:
// FileDigest waits for it, so a run asks for it only where it is written, never before it
// calls its receivers.
//
// Thread safety: Load on one thread; afterwards every const member from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "image_digest.h"
#include "transfer/loaded_image.h"

class CImageInfo {
public:
    // 1 when the image at path would be accepted; 0 with Message() and Detail() set otherwise.
    // The file is read once: everything below describes the bytes Image() holds. hold: see
    // CImageDigest (tests).
    int Load(const std::string& path, CImageDigest::Hold hold = {});

    // The image as read, for the engines to send; null when it was refused.
    const std::shared_ptr<const CLoadedImage>& Image() const { return m_pImage; }

    const std::string& Message() const { return m_strMessage; }
    const std::string& Detail() const { return m_strDetail; }
    std::uint32_t Magic() const { return m_nMagic; }
    // "IRD upgrade code file" or "Boot upgrade code file".
    const char* Kind() const;
    std::uint32_t DataSize() const { return m_nDataSize; }
    std::uint32_t Packets() const { return m_nPackets; }
    std::uint32_t ExpectedSeconds() const { return m_nExpectedSeconds; }
    // SHA-256 of the data behind the header, as lower-case hex: a pass of its own over the
    // data, made when asked (--info).
    std::string DataDigest() const;
    // SHA-256 of the whole file, header included (what sha256sum prints, and the simulator of
    // the image it received); waits until it is computed. "" for a refused image.
    const std::string& FileDigest() const;
    // Whether FileDigest would return at once.
    bool DigestReady() const;

    // The line that says what is being sent: name (as shown), kind, size, packets, digest
    // (waits for it).
    std::string Sending(const std::string& shownName) const;
    // A warning when the name's extension (.auc, .buc) names the other kind than the magic
    // does; "" when they agree or the extension is neither.
    std::string KindMismatch(const std::string& path, const std::string& shownName) const;

private:
    int Refuse(const char* message, const std::string& detail);

    std::string m_strMessage;
    std::string m_strDetail;
    std::uint32_t m_nMagic = 0;
    std::uint32_t m_nDataSize = 0;
    std::uint32_t m_nPackets = 0;
    std::uint32_t m_nExpectedSeconds = 0;
    std::shared_ptr<const CLoadedImage> m_pImage;
    std::shared_ptr<CImageDigest> m_pFileDigest;
};
