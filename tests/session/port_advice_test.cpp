// The advice for a port that would not open, against real pseudo-terminals and real holders.
#include "session/port_advice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pty_pair.h"

namespace {

// A process that holds path open until it is ended, as the far end of a line does; with
// bLock it holds the sender's lock as well.
class CHolder {
public:
    CHolder(const std::string& path, bool bLock) {
        int ready[2];
        if (pipe(ready) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd >= 0 && bLock) flock(fd, LOCK_EX | LOCK_NB);
            const char byte = fd >= 0 ? 'y' : 'n';
            [[maybe_unused]] ssize_t n = write(ready[1], &byte, 1);
            pause();
            _exit(0);
        }
        char byte = 'n';
        close(ready[1]);
        m_bOk = m_pid > 0 && read(ready[0], &byte, 1) == 1 && byte == 'y';
        close(ready[0]);
    }
    ~CHolder() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool Ok() const { return m_bOk; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    bool m_bOk = false;
};

// A sender killed with -9 while it held the line: its lock went with it, the terminal's
// exclusive mark did not.
void LeaveExclusiveMark(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            flock(fd, LOCK_EX | LOCK_NB);
            ioctl(fd, TIOCEXCL);
        }
        raise(SIGKILL);
        _exit(1);
    }
    waitpid(pid, nullptr, 0);
}

TEST(PortAdvice, ExclusiveMarkLeftByAKilledSenderIsNamedNotTheFarEnd) {
    CPtyPair pty;
    ASSERT_TRUE(pty.Ok());
    CHolder farEnd(pty.SlavePath(), false);
    ASSERT_TRUE(farEnd.Ok());
    LeaveExclusiveMark(pty.SlavePath());
    int exclusive = 0;
    ASSERT_EQ(ioctl(pty.SlaveHoldFd(), TIOCGEXCL, &exclusive), 0);
    ASSERT_NE(exclusive, 0) << "the mark should outlive the killed sender";

    const std::string advice = CPortAdvice::Advise(pty.SlavePath(), EBUSY);
    EXPECT_NE(advice.find("killed"), std::string::npos) << advice;
    EXPECT_EQ(advice.find("is held by"), std::string::npos) << advice;
    EXPECT_EQ(advice.find("end it"), std::string::npos) << advice;
    // Who keeps the mark alive is said, as a fact rather than as the culprit.
    EXPECT_NE(advice.find("(pid " + std::to_string(farEnd.Pid()) + ")"), std::string::npos)
        << advice;
    ioctl(pty.SlaveHoldFd(), TIOCNXCL);
}

TEST(PortAdvice, ALiveHolderOfTheLockIsNamed) {
    CPtyPair pty;
    ASSERT_TRUE(pty.Ok());
    CHolder sender(pty.SlavePath(), true);
    ASSERT_TRUE(sender.Ok());
    for (const int err : {EBUSY, EWOULDBLOCK}) {
        const std::string advice = CPortAdvice::Advise(pty.SlavePath(), err);
        EXPECT_NE(advice.find("is held by"), std::string::npos) << err << ": " << advice;
        EXPECT_NE(advice.find("(pid " + std::to_string(sender.Pid()) + ")"), std::string::npos)
            << advice;
        EXPECT_EQ(advice.find("killed"), std::string::npos) << advice;
    }
}

}  // namespace
