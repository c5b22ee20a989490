// The link on a POSIX terminal device (termios). The descriptor is non-blocking throughout:
// Read takes only what is waiting, Write loops on POLLOUT, and ReadChar waits on the port
// itself, so a byte that arrives ends the wait at once.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <memory>

#include "access_advice.h"
#include "checked_open.h"
#include "com_port.h"
#include "line_termios.h"
#include "link_timings.h"
#include "poll_wait.h"
#include "port_lock.h"

namespace {

// tcdrain waits for a UART's shift register, but a pty has no transmitter: its bytes sit in
// the far end's flip buffer until a kernel worker hands them to the reader's line discipline,
// and a TCOFLUSH from this side discards what is still in that buffer. TIOCOUTQ reads 0 on a
// pty throughout, so there is nothing to wait on: DRAIN_SETTLE after tcdrain covers the pty and
// the last bytes in a USB adapter's FIFO alike. After a drain there is nothing left to purge on
// a real line, so Close then flushes only the input, and a late flip buffer loses nothing.

long Ns(std::chrono::nanoseconds d) {
    return static_cast<long>(d.count());
}

constexpr int INVALID_FD = -1;

timespec Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec AddNs(timespec t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1'000'000'000L) {
        t.tv_nsec -= 1'000'000'000L;
        ++t.tv_sec;
    }
    return t;
}

// Time left until deadline, or false when it has passed.
bool Remaining(const timespec& deadline, timespec& left) {
    timespec now = Now();
    long long ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1'000'000'000LL +
                   (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0) return false;
    left.tv_sec = static_cast<time_t>(ns / 1'000'000'000LL);
    left.tv_nsec = static_cast<long>(ns % 1'000'000'000LL);
    return true;
}

// Once the terminal is open nothing is checked: a driver that refuses a setting or a text
// that does not parse still leaves the open port.
void ApplySettings(int fd, const char* settingsText) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return;
    ApplyLineSettings(tio, settingsText);
    tcsetattr(fd, TCSANOW, &tio);
}

// How a wait for input ended: a byte can be read, the deadline passed with none (nothing to
// read), or the port cannot be waited on (hung up, closed, an error) and the window was slept
// out instead.
enum class WaitResult { Readable, TimedOut, Gone };

// fd -1: no port to wait on.
WaitResult WaitReadable(int fd, const timespec& deadline, std::atomic<bool>& hangupSeen) {
    if (fd < 0) {
        SleepUntil(deadline);
        return WaitResult::Gone;
    }
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        timespec left{};  // zero once the deadline has passed: the port is still looked at once
        Remaining(deadline, left);
        p.revents = 0;
        int r = PollFor(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            // A port that hung up polls ready forever: sleep the window out, or the caller's
            // retries turn into a busy loop. What it still holds is read at the deadline.
            hangupSeen = true;
            SleepUntil(deadline);
            return WaitResult::Gone;
        }
        if (r > 0) return WaitResult::Readable;
        if (r < 0) {
            SleepUntil(deadline);
            return WaitResult::Gone;
        }
        // The poll looked at the port once more as its time ran out: nothing came in time.
        return WaitResult::TimedOut;
    }
}

}  // namespace

struct CComPort::Impl {
    // The line settings as Open found them, put back by Close.
    termios found{};
    bool bFound = false;
    // The UUCP lock file written for the held port, empty when none.
    std::string strLockFile;
};

CComPort::CComPort() : m_pImpl(std::make_unique<Impl>()) {}

CComPort::~CComPort() {
    Close();
}

int CComPort::OpenDevice(const std::string& name, const char* settings) {
    const std::string& device = m_strDevice;
    // A program that marked the port with a lock file (minicom takes no other lock) keeps it,
    // and the line is not even opened.
    std::string holder;
    if (CPortLock::LockedByOther(device, holder)) {
        return RefuseOpen(name, device, EBUSY, holder);
    }
    // What is no character device is no line, and is not even opened: opening a FIFO lets a
    // reader waiting in it go, only to find its writer gone again. The kind is read from what
    // the name led to and that is what gets opened, so a link flipped in between changes
    // nothing. Refused for the reason the open would have given first: no access, a directory,
    // or no terminal.
    struct stat named {};
    int whyNot = 0;
    int fd = OpenIfKind(
        device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK, [](mode_t mode) { return S_ISCHR(mode); },
        named, whyNot);
    if (fd < 0) {
        if (whyNot == 0) {
            whyNot = ENOTTY;
            if (faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
                whyNot = errno;
            else if (S_ISDIR(named.st_mode))
                whyNot = EISDIR;
        }
        return RefuseOpen(name, device, whyNot);
    }
    // Only a terminal is a line: a regular file named as the port would be overwritten by the
    // protocol and its own bytes read back as the receiver's replies.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) {
        close(fd);
        return RefuseOpen(name, device, ENOTTY);
    }
    // TIOCEXCL keeps other openers out, but not root; an advisory lock refuses root too and
    // also settles the race of two programs opening at the same moment.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
        int err = errno;
        close(fd);
        return RefuseOpen(name, device, err);
    }
    // A real serial device that another program has open without any lock is left to it. A
    // pseudo-terminal's other side is another program by design (the simulator, a bridge).
    if ((!CPortLock::PtysExempt() || !CPortLock::IsPseudoTerminal(st.st_rdev)) &&
        CPortLock::OpenedByOther(st.st_rdev, holder)) {
        close(fd);
        return RefuseOpen(name, device, EBUSY, holder);
    }
    // Our own mark, so that minicom and its kind see the port taken.
    m_pImpl->strLockFile = CPortLock::Lock(device, holder);
    if (m_pImpl->strLockFile.empty() && !holder.empty()) {
        close(fd);
        return RefuseOpen(name, device, EBUSY, holder);
    }

    Opened(fd);

    ioctl(fd, TIOCEXCL);
    tcflush(fd, TCIOFLUSH);
    m_pImpl->bFound = tcgetattr(fd, &m_pImpl->found) == 0;
    ApplySettings(fd, settings);
    // The modem lines up: a receiver or a level converter powered from DTR/RTS sees a host.
    // A pty has none to raise and says so; nothing to do about it.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &lines);
    return 1;
}

void CComPort::Close() {
    if (m_state == HandleState::Open) {
        int fd = static_cast<int>(m_hPort);
        tcflush(fd, m_bDrained ? TCIFLUSH : TCIOFLUSH);
        if (m_pImpl->bFound) tcsetattr(fd, TCSANOW, &m_pImpl->found);
        m_pImpl->bFound = false;
        // Exclusivity belongs to the tty, not to this descriptor: drop it, or another program
        // stays locked out while anyone else still holds the device open.
        ioctl(fd, TIOCNXCL);
        close(fd);  // releases the flock as well
    }
    CPortLock::Unlock(m_pImpl->strLockFile);
    m_pImpl->strLockFile.clear();
    m_hPort = INVALID_FD;
    m_state = HandleState::None;
}

int CComPort::Write(const void* buffer, unsigned length) {
    if (m_state == HandleState::None) return 0;
    if (m_state == HandleState::Invalid || !buffer) return 1;  // the system refuses; not reported

    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    size_t total = length != 0 ? length : std::strlen(static_cast<const char*>(buffer));
    int fd = static_cast<int>(m_hPort);
    size_t done = 0;
    if (total > 0) m_bDrained = false;
    timespec stallDeadline = AddNs(Now(), Ns(WRITE_STALL));
    while (done < total) {
        ssize_t n = write(fd, bytes + done, total - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            stallDeadline = AddNs(Now(), Ns(WRITE_STALL));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (errno == EIO) m_bHangupSeen = true;
            break;  // a failed write is not reported; nothing to clear on a POSIX line
        }
        timespec left{};
        if (!Remaining(stallDeadline, left)) break;
        pollfd p{fd, POLLOUT, 0};
        int r = PollFor(&p, 1, left);
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            m_bHangupSeen = true;
            break;
        }
    }
    NoteWritten(bytes, done);
    return 1;
}

unsigned CComPort::Read(void* buffer, unsigned maxCount) {
    if (m_state != HandleState::Open || !buffer || maxCount == 0) return 0;
    int fd = static_cast<int>(m_hPort);
    // The descriptor is non-blocking and raw: one read takes what is waiting, up to maxCount,
    // and never waits for more.
    ssize_t got;
    do {
        got = read(fd, buffer, maxCount);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno == EIO) m_bHangupSeen = true;
        return 0;
    }
    return NoteRead(buffer, static_cast<unsigned>(got));
}

int CComPort::ReadChar(unsigned char* place) {
    // One wait on the port for the whole window, with no read before it: a byte already
    // waiting ends the wait at once, one that arrives ends it the moment it does, and a
    // read that finds nothing is not free on a terminal (the driver first waits for its
    // input worker), so a silent receiver costs one poll a call and nothing more.
    // After a write the window opens only once its bytes can have left the line: write()
    // returns with them queued (a USB adapter, a pty's tcdrain too), and a 1024-byte packet
    // takes 89 ms at 115200 baud.
    const timespec deadline = AddNs(Now(), Ns(READ_WINDOW + TakeLineBusy()));
    const WaitResult waited =
        WaitReadable(m_state == HandleState::Open ? static_cast<int>(m_hPort) : INVALID_FD,
                     deadline, m_bHangupSeen);
    if (waited == WaitResult::TimedOut) return 0;
    unsigned char byte = 0;
    if (Read(&byte, 1) == 1) {
        *place = byte;
        return 1;
    }
    if (waited == WaitResult::Readable) {
        // Ready with nothing to take (another reader was quicker): keep the window, no spin.
        SleepUntil(deadline);
        if (Read(&byte, 1) == 1) {
            *place = byte;
            return 1;
        }
    }
    return 0;
}

int CComPort::Drain() {
    if (m_state != HandleState::Open) return 0;
    tcdrain(static_cast<int>(m_hPort));
    const timespec settle = AddNs(Now(), Ns(DRAIN_SETTLE));
    SleepUntil(settle);
    m_bDrained = true;
    return 1;
}

void CComPort::DropLockMarks() {
    CPortLock::UnlockAll();
}

bool CComPort::LooksGone() {
    struct stat st {};
    if (stat(m_strDevice.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (!m_bHangupSeen.load()) return false;
    // Hung up with a node still there: gone when that node no longer opens (a dead adapter's
    // node that lingers); one that opens, or is only held (by us), is back or never went.
    const int fd = open(m_strDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return errno == ENOENT || errno == ENXIO || errno == ENODEV || errno == EIO;
}

void CComPort::ShowOpenError(const std::string& portName, const std::string& device, int err,
                             const std::string& holder) {
    std::string reason;
    if (err == ENOTTY) {
        reason = "not a serial device";
    } else if (err == EWOULDBLOCK || err == EAGAIN || err == EBUSY) {
        reason = std::string(std::strerror(EBUSY)) + ": the port is in use by " +
                 (holder.empty() ? std::string("another program") : holder);
    } else {
        reason = std::strerror(err);
        if (err == EACCES) reason += AccessAdvice(device);
    }
    m_nOpenErrno = err;
    m_strOpenError = device + ": " + reason;
    ReportOpenError(portName);
}
