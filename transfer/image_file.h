#pragma once
// CImageFile: the upgrade image file, open only while the engine loads it. Opened read-only under
// a shared lock: other readers may read it at the same time, but a file another program is
// writing (and holds locked) is not sent half-made.
//
// Thread safety: none; the engine uses it on the user-interface thread only.

#include <cstdint>
#include <string>

class CImageFile {
public:
    CImageFile() = default;
    ~CImageFile();
    CImageFile(const CImageFile&) = delete;
    CImageFile& operator=(const CImageFile&) = delete;

    // 1 when the existing regular file at path is open for reading, held against writers; 0
    // otherwise.
    int Open(const std::string& path);
    bool IsOpen() const { return m_fd >= 0; }
    // Reads up to count bytes; the count actually read, or -1 when the system refused the read.
    long long Read(void* buffer, std::uint32_t count);
    // 1 when positioned at offset from the start, 0 when the system refused.
    int Seek(std::uint64_t offset);
    // The file's length in bytes, or -1 when the system cannot tell.
    long long GetLength();
    void Close();
    // errno of the last refused call (on Windows the nearest errno to the system's error:
    // EWOULDBLOCK when another program has the file open).
    int LastErrno() const { return m_nErrno; }

private:
    std::intptr_t m_fd = -1;  // a descriptor (Windows: a HANDLE, -1 being INVALID_HANDLE_VALUE)
    int m_nErrno = 0;
};
