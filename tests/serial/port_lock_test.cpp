// A port that another program uses is left alone: its UUCP lock file (as minicom writes it, in
// the machine's own /run/lock), or, for a real serial device, its being open in another
// process. The link writes its own lock file while it holds a port, and leaves no stale one.
#include "serial/port_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pty_pair.h"
#include "serial/com_port.h"

using namespace std::chrono_literals;

namespace {

const char* const SETTINGS = "115200,N,8,1";

// A program that holds a descriptor of its own (fd, when not -1) and waits to be ended.
class CHolder {
public:
    explicit CHolder(int fd = -1) {
        m_pid = fork();
        if (m_pid == 0) {
            if (fd >= 0) fcntl(fd, F_SETFD, 0);  // kept across exec
            execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Until the exec, /proc names this test's program: wait for the holder's own name.
        for (int i = 0; i < 500 && Name() != "sleep"; ++i) usleep(2000);
    }
    ~CHolder() { End(); }
    pid_t Pid() const { return m_pid; }
    void End() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    std::string Name() const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/comm");
        std::string name;
        std::getline(in, name);
        return name;
    }

private:
    pid_t m_pid = -1;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string PidText(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(pid));
    return text;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

class PortLock : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_pty.Ok());
        if (access("/run/lock", W_OK) != 0) GTEST_SKIP() << "no writable /run/lock here";
        // The machine's real directory, under the name minicom would give this pty.
        m_lock = "/run/lock/" + CPortLock::LockName(m_pty.SlavePath());
        unlink(m_lock.c_str());  // a dead run's left-over for this pty number
        m_port.SetMessageHandler([this](const std::string& text, const std::string& detail) {
            m_said.push_back(text + " | " + detail);
        });
    }
    void TearDown() override {
        m_port.Close();
        CPortLock::SetPtysExempt(true);
        // Nothing this test wrote stays behind in the machine's lock directory.
        if (!m_lock.empty()) unlink(m_lock.c_str());
    }
    void WriteLock(pid_t pid) {
        std::ofstream(m_lock, std::ios::trunc) << PidText(pid);
        ASSERT_TRUE(Exists(m_lock));
    }

    CPtyPair m_pty;
    CComPort m_port;
    std::string m_lock;
    std::vector<std::string> m_said;
};

struct NameCase {
    const char* device;
    const char* lockName;
};

TEST(PortLockName, AsMinicomNamesIt) {
    const NameCase cases[] = {
        {"/dev/ttyUSB0", "LCK..ttyUSB0"},
        {"/dev/pts/3", "LCK..pts_3"},
        {"/dev/serial/quorvel-no-such/ttyX", "LCK..serial_quorvel-no-such_ttyX"},
        {"/tmp/quorvel-no-such-dir/adapter", "LCK..adapter"},
    };
    for (const NameCase& c : cases) EXPECT_EQ(CPortLock::LockName(c.device), c.lockName);

    // A link is followed to its tty: /dev/serial/by-id/... names the ttyUSB it points at.
    CPtyPair pty;
    ASSERT_TRUE(pty.Ok());
    char dir[] = "/tmp/quorvel-lockname-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/usb-adapter-if00";
    ASSERT_EQ(symlink(pty.SlavePath().c_str(), link.c_str()), 0);
    std::string expected = "LCK.." + pty.SlavePath().substr(5);  // after /dev/
    for (char& c : expected)
        if (c == '/') c = '_';
    EXPECT_EQ(CPortLock::LockName(link), expected);
    unlink(link.c_str());
    rmdir(dir);
}

TEST(PortLockName, LooksInRunLockThenVarLock) {
    EXPECT_EQ(CPortLock::LockDirs(), (std::vector<std::string>{"/run/lock", "/var/lock"}));
}

TEST_F(PortLock, ALiveLockFileKeepsThePortAndNamesItsHolder) {
    CHolder minicom;
    ASSERT_EQ(minicom.Name(), "sleep");
    WriteLock(minicom.Pid());
    EXPECT_EQ(m_port.Open(m_pty.SlavePath().c_str(), SETTINGS), 0);
    EXPECT_EQ(m_port.State(), CComPort::HandleState::Invalid);
    ASSERT_EQ(m_said.size(), 1u);
    EXPECT_EQ(m_said[0].rfind(m_pty.SlavePath() + " Open Error! | ", 0), 0u) << m_said[0];
    EXPECT_NE(m_said[0].find("in use by sleep (pid " + std::to_string(minicom.Pid()) + ")"),
              std::string::npos)
        << m_said[0];
    EXPECT_EQ(m_port.WriteChar(0xE1), 1);
    EXPECT_TRUE(m_pty.ReceiveAll().empty()) << "a byte reached a port another program holds";
    EXPECT_EQ(ReadFile(m_lock), PidText(minicom.Pid())) << "the holder's lock file was touched";

    // Once the holder has gone its lock is stale: the port opens.
    minicom.End();
    m_said.clear();
    EXPECT_EQ(m_port.Open(m_pty.SlavePath().c_str(), SETTINGS), 1) << m_said.front();
}

TEST_F(PortLock, AStaleLockFileIsNeitherHonouredNorLeftBehind) {
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    WriteLock(dead);
    ASSERT_EQ(m_port.Open(m_pty.SlavePath().c_str(), SETTINGS), 1);
    EXPECT_EQ(ReadFile(m_lock), PidText(getpid())) << "the stale file was not replaced by ours";
    m_port.Close();
    EXPECT_FALSE(Exists(m_lock));
}

TEST_F(PortLock, OurOwnLockFileWhileWeHoldThePort) {
    ASSERT_FALSE(Exists(m_lock));
    ASSERT_EQ(m_port.Open(m_pty.SlavePath().c_str(), SETTINGS), 1);
    // Written as minicom writes its own: ten digits and a newline.
    EXPECT_EQ(ReadFile(m_lock), PidText(getpid()));
    // Another program looking (minicom does just this) sees a live holder.
    std::string holder;
    EXPECT_TRUE(CPortLock::LockedByOther(m_pty.SlavePath(), holder) == false)
        << "this process's own lock is no other's";
    m_port.Close();
    EXPECT_FALSE(Exists(m_lock)) << "the lock outlived the port";

    // A second open after the close writes it again, and a failed open writes none.
    ASSERT_EQ(m_port.Open(m_pty.SlavePath().c_str(), SETTINGS), 1);
    EXPECT_TRUE(Exists(m_lock));
    m_port.Close();
    EXPECT_EQ(m_port.Open("/tmp/quorvel-no-such-dir/port", SETTINGS), 0);
    EXPECT_FALSE(Exists("/run/lock/LCK..port"));
}

// A process that holds the device open without any lock: seen through /proc. Pseudo-terminals
// are exempt by design (the simulator holds the other side), so the test lifts that exemption
// to play a real device.
TEST_F(PortLock, ADeviceOpenInAnotherProcessIsLeftAlone) {
    const int fd = open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CHolder holder(fd);
    close(fd);
    ASSERT_EQ(holder.Name(), "sleep");

    // As it stands a pty's other holders are its nature: it opens.
    ASSERT_EQ(m_port.Open(m_pty.SlavePath().c_str(), SETTINGS), 1);
    m_port.Close();

    CPortLock::SetPtysExempt(false);
    m_said.clear();
    EXPECT_EQ(m_port.Open(m_pty.SlavePath().c_str(), SETTINGS), 0);
    ASSERT_EQ(m_said.size(), 1u);
    EXPECT_NE(m_said[0].find("in use by sleep (pid " + std::to_string(holder.Pid()) + ")"),
              std::string::npos)
        << m_said[0];
    EXPECT_EQ(m_port.LastOpenErrno(), EBUSY);
    EXPECT_TRUE(m_pty.ReceiveAll().empty());
    EXPECT_FALSE(Exists(m_lock)) << "a refused port got our lock file";

    // The holder gone, the device is free.
    holder.End();
    EXPECT_EQ(m_port.Open(m_pty.SlavePath().c_str(), SETTINGS), 1);
}

}  // namespace

// A pty's number is free again the moment its last descriptor closes, and the next pty made
// anywhere gets it. A program that closes its port after the pty's other side has gone must
// not leave its lock file standing for that moment: the next opener of the new pty would be
// refused in the name of a process that no longer uses it. Two processes make, open and close
// ptys as fast as they can; none of their opens may be refused.
TEST_F(PortLock, AClosedPortsLockNeverOutlivesThePtyNumber) {
    constexpr int ROUNDS = 3000;
    auto churn = [](bool bPortOutlivesPty) {
        int nRefused = 0;
        for (int i = 0; i < ROUNDS; ++i) {
            if (bPortOutlivesPty) {
                CComPort port;
                port.SetMessageHandler([](const std::string&, const std::string&) {});
                CPtyPair pty;
                pty.ReleaseSlaveHold();
                nRefused += port.Open(pty.SlavePath().c_str(), SETTINGS) != 1;
                // The pty's far side goes first; the port's close is then the pty's last.
            } else {
                CPtyPair pty;
                pty.ReleaseSlaveHold();
                CComPort port;
                port.SetMessageHandler([](const std::string&, const std::string&) {});
                nRefused += port.Open(pty.SlavePath().c_str(), SETTINGS) != 1;
            }
        }
        return nRefused;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(std::min(churn(true), 100));
    const int nRefusedHere = churn(false);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "opens refused in the process closing after its pty";
    EXPECT_EQ(nRefusedHere, 0) << "opens refused a pty whose number another process just freed";
}
