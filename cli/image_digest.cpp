/*
 * Hashes an image on a worker thread and hands the hex text to waiters through a mutex, a
 * condition variable and a ready flag. The constructor starts the work, or does it itself when no
 * thread can be made. The destructor joins, so the worker cannot outlive the members it uses.
 */
#include "image_digest.h"

#include <system_error>
#include <utility>

#include "console_wake.h"
#include "transfer/loaded_image.h"
#include "transfer/protocol.h"
#include "transfer/sha256.h"

CImageDigest::CImageDigest(std::shared_ptr<const CLoadedImage> image, Hold hold)
    : m_pImage(std::move(image)), m_hold(std::move(hold)) {
    // std::thread reports a thread it cannot make by throwing: then it is computed here.
    try {
        m_thread = CConsoleWake::QuietThread([this] { Compute(); });
    } catch (const std::system_error&) {
        Compute();
    }
}

CImageDigest::~CImageDigest() {
    if (m_thread.joinable()) m_thread.join();
}

void CImageDigest::Compute() {
    if (m_hold) m_hold();
    CSha256 sha;
    sha.Add(m_pImage->Header(), IMAGE_HEADER_SIZE);
    sha.Add(m_pImage->Data(), m_pImage->DataSize());
    std::string hex = sha.FinishHex();
    {
        // Taken only after the hashing, so Ready is not held up for its whole length.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strHex = std::move(hex);
        m_bReady = true;
    }
    m_cv.notify_all();
}

bool CImageDigest::Ready() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bReady;
}

const std::string& CImageDigest::Wait() const {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_bReady; });
    // The reference stays good without the lock: the text is written once, before m_bReady is set.
    return m_strHex;
}
