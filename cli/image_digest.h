#pragma once
// CImageDigest: the SHA-256 of a loaded image's whole file (header and data, what sha256sum
// prints), computed once on a thread of its own. Nothing that does not need the digest waits
// for it: a run calls its receivers while it is computed, and the report and the flash record
// take it once it is ready.
//
// Thread safety: Ready and Wait from any thread; the destructor waits for the hashing to end.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CLoadedImage;

class CImageDigest {
public:
    // Runs on the hashing thread before it hashes: a test holds the digest back with it.
    using Hold = std::function<void()>;

    explicit CImageDigest(std::shared_ptr<const CLoadedImage> image, Hold hold = {});
    ~CImageDigest();
    CImageDigest(const CImageDigest&) = delete;
    CImageDigest& operator=(const CImageDigest&) = delete;

    bool Ready() const;
    // Blocks until it is computed: 64 lower-case hex digits.
    const std::string& Wait() const;

private:
    void Compute();

    const std::shared_ptr<const CLoadedImage> m_pImage;
    const Hold m_hold;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    bool m_bReady = false;
    std::string m_strHex;
    std::thread m_thread;
};
