/*
 * Creates a pseudo-terminal and moves bytes through its master side, using non-blocking
 * descriptors and poll for the waiting. If the master cannot be set up, the constructor leaves
 * m_master at -1, which is what Ok reports. Both descriptors are owned here and closed by the
 * destructor unless a test has closed them earlier.
 */
#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

CPtyPair::CPtyPair() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_master < 0) return;
    // The slave can be opened only once it has been granted and unlocked, so both calls come
    // before the open below.
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        CloseMaster();
        return;
    }
    char name[128] = {};
    if (ptsname_r(m_master, name, sizeof name) != 0) {
        CloseMaster();
        return;
    }
    m_slavePath = name;
    m_slaveHold = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_slaveHold >= 0) {
        termios tio{};
        if (tcgetattr(m_slaveHold, &tio) == 0) {
            // Terminal settings belong to the device rather than the descriptor, so the code under
            // test finds them already raw when it opens the path.
            cfmakeraw(&tio);
            tcsetattr(m_slaveHold, TCSANOW, &tio);
        }
    }
}

CPtyPair::~CPtyPair() {
    ReleaseSlaveHold();
    CloseMaster();
}

void CPtyPair::Send(const std::vector<unsigned char>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // The line is gone (the code under test hung it up): the rest cannot be sent.
            std::fprintf(stderr, "CPtyPair::Send: %s after %zu of %zu bytes\n",
                         std::strerror(errno), done, bytes.size());
            return;
        } else {
            // The line is full or the write was interrupted: wait up to 10 ms for room, then go on
            // from done. There is no overall time limit.
            pollfd p{m_master, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }
}

std::vector<unsigned char> CPtyPair::Receive(size_t count, std::chrono::milliseconds timeout) {
    std::vector<unsigned char> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{m_master, POLLIN, 0};
        // A timeout or an interrupted poll returns to the loop's head, where the deadline alone
        // decides whether to stop.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        unsigned char buf[4096];
        // Asks for no more than is still missing, so bytes beyond count stay queued for the next
        // call.
        ssize_t n = read(m_master, buf, std::min(sizeof buf, count - out.size()));
        if (n > 0)
            out.insert(out.end(), buf, buf + n);
        else if (p.revents & (POLLHUP | POLLERR)) {
            // No slave open at this moment; wait for the code under test to open it.
            usleep(1000);
        }
    }
    return out;
}

std::vector<unsigned char> CPtyPair::ReceiveAll(std::chrono::milliseconds settle) {
    std::vector<unsigned char> out;
    for (;;) {
        pollfd p{m_master, POLLIN, 0};
        // The settle time starts afresh after each read, so reading ends at the first quiet gap of
        // that length, not after a total time.
        if (poll(&p, 1, static_cast<int>(settle.count())) <= 0 || !(p.revents & POLLIN)) break;
        unsigned char buf[4096];
        ssize_t n = read(m_master, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void CPtyPair::ReleaseSlaveHold() {
    if (m_slaveHold >= 0) close(m_slaveHold);
    // The -1 lets the destructor call this again without closing a descriptor number that may
    // since have been reused.
    m_slaveHold = -1;
}

void CPtyPair::CloseMaster() {
    if (m_master >= 0) close(m_master);
    m_master = -1;
}
