/*
 * Opens a pseudo-terminal pair through the POSIX calls and moves bytes over its master side
 * without blocking on a read. Open makes the master, then the slave, then the optional link, and
 * each failing step records its error, closes what was opened and returns 0. Read and Write use
 * the master alone, and the two descriptors, -1 when closed, are the state everything shares.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pty_end.h"

namespace {

// A host that does not read for this long (100 waits of 10 ms) loses the byte.
constexpr int WRITE_TRIES = 100;
constexpr int WRITE_WAIT_MS = 10;

}  // namespace

CPtyEnd::~CPtyEnd() {
    Close();
    if (!m_strLinkPath.empty()) {
        struct stat st {};
        if (lstat(m_strLinkPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            unlink(m_strLinkPath.c_str());
    }
}

int CPtyEnd::Open(const std::string& linkPath) {
    // An open pair is kept as it is: a second call succeeds without looking at linkPath.
    if (m_master >= 0) return 1;
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_master < 0) {
        m_strError = std::string("posix_openpt: ") + std::strerror(errno);
        return 0;
    }
    char name[128] = {};
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
        ptsname_r(m_master, name, sizeof name) != 0) {
        // The message is built before Close, whose own system calls may change errno.
        m_strError = std::string("pseudo-terminal setup: ") + std::strerror(errno);
        Close();
        return 0;
    }
    m_strSlavePath = name;
    // Held for the simulator's life: without a slave holder the master reads EIO and polls
    // POLLHUP between the host's closes and opens.
    m_slaveHold = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_slaveHold < 0) {
        m_strError = std::string("open ") + name + ": " + std::strerror(errno);
        Close();
        return 0;
    }
    // A new slave echoes in cooked mode; the host's bytes would come straight back.
    termios tio{};
    if (tcgetattr(m_slaveHold, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tcsetattr(m_slaveHold, TCSANOW, &tio);
    }
    if (!linkPath.empty()) {
        struct stat st {};
        if (lstat(linkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                m_strError = linkPath + " exists and is not a symbolic link";
                Close();
                return 0;
            }
            unlink(linkPath.c_str());
        }
        if (symlink(name, linkPath.c_str()) != 0) {
            m_strError = "symlink " + linkPath + ": " + std::strerror(errno);
            Close();
            return 0;
        }
        // Recorded only once symlink has succeeded, so the destructor does not act on a path where
        // Open failed to make a link.
        m_strLinkPath = linkPath;
    }
    return 1;
}

void CPtyEnd::Close() {
    if (m_slaveHold >= 0) close(m_slaveHold);
    if (m_master >= 0) close(m_master);
    // With both at -1, a second Close (the destructor's, say) does nothing and cannot close a
    // descriptor number since reused.
    m_slaveHold = m_master = -1;
}

std::size_t CPtyEnd::Read(std::uint8_t* buf, std::size_t max) {
    if (m_master < 0) return 0;
    const ssize_t n = read(m_master, buf, max);
    // Nothing waiting (EAGAIN on the non-blocking master), end of file and errors all come back as
    // 0.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t CPtyEnd::Write(const std::uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    for (int tries = 0; m_master >= 0 && done < count; ++tries) {
        const ssize_t n = write(m_master, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            // The loop's ++tries turns this into 0, so the next byte again gets the full 100
            // waits.
            tries = -1;  // every byte has its own patience
            continue;
        }
        if (n < 0 && errno == EAGAIN && tries < WRITE_TRIES) {
            pollfd p{m_master, POLLOUT, 0};
            poll(&p, 1, WRITE_WAIT_MS);
            continue;
        }
        m_strError = std::string("write failed: ") + std::strerror(errno);
        break;
    }
    return done;
}
