#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "image_file.h"

CImageFile::~CImageFile() {
    Close();
}

int CImageFile::Open(const std::string& path) {
    Close();
    // The kind first, from the name: opening is itself an act on a FIFO (a waiting writer is let
    // go, and then finds its reader gone) or a device (a serial line raises its modem signals),
    // so nothing but a regular file is opened at all.
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
        m_nErrno = errno;
        return 0;
    }
    if (!S_ISREG(named.st_mode)) {
        m_nErrno = S_ISDIR(named.st_mode) ? EISDIR : EINVAL;
        return 0;
    }
    // Still non-blocking, and the kind checked again on what was opened: the name may have been
    // replaced by a FIFO in between, and opening a FIFO for reading waits for a writer, and the
    // window's thread with it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        m_nErrno = errno;
        return 0;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        m_nErrno = errno;
        ::close(fd);
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        // A directory, a FIFO or a device is no image.
        m_nErrno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return 0;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        m_nErrno = errno;
        ::close(fd);
        return 0;
    }
    // No sharing: a program that holds a lock on the file (one writing it) keeps us out.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_nErrno = errno;
        ::close(fd);
        return 0;
    }
    m_fd = fd;
    m_nErrno = 0;
    return 1;
}

long long CImageFile::Read(void* buffer, std::uint32_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint64_t done = 0;
    while (done < count) {
        ssize_t n = ::read(static_cast<int>(m_fd), out + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            m_nErrno = errno;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    return static_cast<long long>(done);
}

int CImageFile::Seek(std::uint64_t offset) {
    if (::lseek(static_cast<int>(m_fd), static_cast<off_t>(offset), SEEK_SET) < 0) {
        m_nErrno = errno;
        return 0;
    }
    return 1;
}

long long CImageFile::GetLength() {
    struct stat st {};
    if (fstat(static_cast<int>(m_fd), &st) != 0) {
        m_nErrno = errno;
        return -1;
    }
    return static_cast<long long>(st.st_size);
}

void CImageFile::Close() {
    if (m_fd >= 0) ::close(static_cast<int>(m_fd));  // closing also drops the lock
    m_fd = -1;
}
