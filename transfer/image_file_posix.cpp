#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "image_file.h"
#include "serial/checked_open.h"

CImageFile::~CImageFile() {
    Close();
}

int CImageFile::Open(const std::string& path) {
    Close();
    // Nothing but a regular file is opened at all: opening is itself an act on a FIFO (a
    // waiting writer is let go, and then finds its reader gone, or the window's thread waits
    // for one) or a device (a serial line raises its modem signals). The kind is read from what
    // the name led to, and that is what gets opened, so a link flipped in between changes
    // nothing.
    struct stat st {};
    int err = 0;
    const int fd = OpenIfKind(
        path.c_str(), O_RDONLY | O_NOCTTY, [](mode_t mode) { return S_ISREG(mode); }, st, err);
    if (fd < 0) {
        m_nErrno = err != 0 ? err : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return 0;
    }
    // Shared: other readers (a second sender, a checksum tool) are welcome; a program that
    // holds the exclusive lock (one writing the file) keeps us out.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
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
