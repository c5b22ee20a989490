// The link over real pseudo-terminals: the test holds the master (the receiver's end), the link
// opens the slave, by its path or through a redirected COM name.

#include "serial/com_port.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "serial/port_map.h"
#include "serial_guard.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr const char* SETTINGS = "115200,N,8,1";
constexpr unsigned char UNTOUCHED = 0x5A;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double CpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Bytes the master wrote reach the slave's queue through a kernel worker: wait until the link
// would see them, looking through the test's own slave descriptor (same queue).
bool WaitQueued(const CPtyPair& pty, int count) {
    auto deadline = Clock::now() + 2s;
    while (Clock::now() < deadline) {
        int waiting = 0;
        if (ioctl(pty.SlaveHoldFd(), FIONREAD, &waiting) == 0 && waiting >= count) return true;
        std::this_thread::sleep_for(100us);
    }
    return false;
}

int Queued(const CPtyPair& pty) {
    int waiting = -1;
    ioctl(pty.SlaveHoldFd(), FIONREAD, &waiting);
    return waiting;
}

// COM names must never reach the machine's own ports: check the redirection before opening.
void RedirectCom(int n, const CPtyPair& pty) {
    CPortMap::Redirect(n, pty.SlavePath());
    ASSERT_EQ(CPortMap::DevicePath("COM" + std::to_string(n)), pty.SlavePath());
}

struct Message {
    std::string text;
    std::string detail;
};

// One call of a link's tap.
struct TapCall {
    CComPort::TapDirection direction;
    Bytes bytes;
    bool operator==(const TapCall&) const = default;
};

void PrintTo(const TapCall& call, std::ostream* os) {
    *os << (call.direction == CComPort::TapDirection::Sent ? "sent" : "received") << std::hex;
    for (unsigned char b : call.bytes) *os << " " << static_cast<int>(b);
    *os << std::dec;
}

class ComPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_pty.Ok());
        m_port.SetMessageHandler([this](const std::string& text, const std::string& detail) {
            m_messages.push_back({text, detail});
        });
    }
    void TearDown() override { RestoreComGuard(); }
    void OpenPty() {
        ASSERT_EQ(m_port.Open(m_pty.SlavePath().c_str(), SETTINGS), 1);
        ASSERT_EQ(m_port.State(), CComPort::HandleState::Open);
    }
    // From now on every tap call is kept in m_taps.
    void RecordTap() {
        m_port.SetTap(
            [this](CComPort::TapDirection direction, const std::uint8_t* bytes, unsigned count) {
                m_taps.push_back({direction, Bytes(bytes, bytes + count)});
            });
    }
    // All bytes the tap saw going one way, in order.
    Bytes Tapped(CComPort::TapDirection direction) const {
        Bytes all;
        for (const TapCall& call : m_taps)
            if (call.direction == direction)
                all.insert(all.end(), call.bytes.begin(), call.bytes.end());
        return all;
    }

    CPtyPair m_pty;
    CComPort m_port;
    std::vector<Message> m_messages;
    std::vector<TapCall> m_taps;
};

// ---- ReadChar's polling window ----

// How often the calling thread has gone to sleep of its own accord: each wait that blocks is
// one. A count, not a time, so it means the same on a loaded machine.
long VoluntarySwitches() {
    FILE* f = std::fopen("/proc/thread-self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long count = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &count) == 1) break;
    }
    std::fclose(f);
    return count;
}

struct ReadCase {
    const char* name;
    Bytes queued;   // waiting before the call
    int nSendAtMs;  // the far end sends sendByte this long after the call starts; -1: never
    unsigned char sendByte;
    int nResult;
    unsigned char expected;  // in the caller's place afterwards
    double minMs;            // the window is kept: never shorter than this
    long maxWaits;           // times the caller may block: the port is waited on, not polled
    Bytes remaining;         // still queued after the call
};

std::ostream& operator<<(std::ostream& os, const ReadCase& c) {
    return os << c.name;
}

class ReadCharTest : public ComPortTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadCharTest, PollingWindow) {
    const ReadCase& c = GetParam();
    OpenPty();
    if (!c.queued.empty()) {
        m_pty.Send(c.queued);
        ASSERT_TRUE(WaitQueued(m_pty, static_cast<int>(c.queued.size())));
    }

    // A loaded machine may hold the far end's sender past the window: such a trial proves
    // nothing about the window and is run again.
    for (int trial = 0;; ++trial) {
        unsigned char place = UNTOUCHED;
        auto start = Clock::now();
        Clock::time_point sentBy{};
        std::thread sender;
        if (c.nSendAtMs >= 0) {
            sender = std::thread([&] {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(c.nSendAtMs));
                m_pty.Send({c.sendByte});
                sentBy = Clock::now();
            });
        }
        const long waitsBefore = VoluntarySwitches();
        int result = m_port.ReadChar(&place);
        const long waits = VoluntarySwitches() - waitsBefore;
        double elapsed = MsSince(start);
        if (sender.joinable()) sender.join();
        if (c.nSendAtMs >= 0 && result == 0 && sentBy - start > 49ms && trial < 5) {
            unsigned char drop[4];
            while (m_port.Read(drop, sizeof drop) > 0) {
            }
            continue;
        }

        EXPECT_EQ(result, c.nResult);
        EXPECT_EQ(place, c.expected);
        EXPECT_GE(elapsed, c.minMs);
        EXPECT_LE(waits, c.maxWaits) << "the caller blocked " << waits << " times";
        break;
    }

    Bytes rest(16);
    if (!c.remaining.empty()) {
        ASSERT_TRUE(WaitQueued(m_pty, static_cast<int>(c.remaining.size())));
    }
    rest.resize(m_port.Read(rest.data(), static_cast<unsigned>(rest.size())));
    EXPECT_EQ(rest, c.remaining);
}

const ReadCase READ_CASES[] = {
    // Found by the immediate try: no wait at all.
    {"ByteAlreadyWaiting", {0x41}, -1, 0, 1, 0x41, 0.0, 0, {}},
    // Late in the window (where the 50th poll of 1 ms would be): the byte must be taken.
    {"ByteArrivesInLastPolls", {}, 45, 0xE2, 1, 0xE2, 45.0, 3, {}},
    {"ByteArrivesEarly", {}, 5, 0xE4, 1, 0xE4, 5.0, 3, {}},
    // Nothing: the whole window, the place left alone, one wait rather than fifty.
    {"NoByte", {}, -1, 0, 0, UNTOUCHED, 50.0, 3, {}},
    {"TwoWaitingFirstTaken", {0xE1, 0xE3}, -1, 0, 1, 0xE1, 0.0, 0, {0xE3}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadCharTest, ::testing::ValuesIn(READ_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// The wait is a wait on the port: a byte that arrives ends it, instead of the window running
// out first. Timed with a margin a hundred times what a quiet machine needs (label timing).
TEST_F(ComPortTest, ArrivingByteEndsTheWaitAtOnce) {
    OpenPty();
    std::vector<double> lags;
    for (int trial = 0; trial < 15; ++trial) {
        Clock::time_point sentAt;
        auto start = Clock::now();
        std::thread sender([&] {
            std::this_thread::sleep_until(start + 8ms);
            sentAt = Clock::now();
            m_pty.Send({0xE5});
        });
        unsigned char place = 0;
        int result = m_port.ReadChar(&place);
        auto returned = Clock::now();
        sender.join();
        ASSERT_EQ(result, 1);
        ASSERT_EQ(place, 0xE5);
        lags.push_back(std::chrono::duration<double, std::milli>(returned - sentAt).count());
    }
    std::sort(lags.begin(), lags.end());
    // A wait that ignored the byte would end at the window's close, about 42 ms after it.
    EXPECT_LT(lags[lags.size() / 2], 20.0) << "median lag from the far end's write to the return";
}

// ---- Writing ----

// The reply to a write cannot come before the written bytes have left the line: the first
// window after a 1024-byte write lasts its own 50 ms plus their 89 ms at 115200 8N1. Only the
// lower bound is asserted (a loaded machine makes waits longer, never shorter).
TEST_F(ComPortTest, ReplyWindowAfterAWriteWaitsForTheBytesOnTheLine) {
    OpenPty();
    const Bytes packet(1024, 0x47);
    ASSERT_EQ(m_port.Write(packet.data(), static_cast<unsigned>(packet.size())), 1);
    ASSERT_EQ(m_pty.Receive(packet.size(), 2000ms).size(), packet.size());
    unsigned char place = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_port.ReadChar(&place), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 50ms + 1024 * 10 * 1000000us / 115200) << "the window opened too early";

    // A byte within the longer window is the reply, and the next write of one byte owes the
    // line only its own 87 us.
    ASSERT_EQ(m_port.Write(packet.data(), static_cast<unsigned>(packet.size())), 1);
    std::thread late([this] {
        std::this_thread::sleep_for(70ms);
        m_pty.Send({0xE5});
    });
    EXPECT_EQ(m_port.ReadChar(&place), 1);
    late.join();
    EXPECT_EQ(place, 0xE5);
}

struct WriteCharCase {
    int nValue;
    unsigned char sent;
};

std::ostream& operator<<(std::ostream& os, const WriteCharCase& c) {
    return os << "0x" << std::hex << c.nValue << " -> 0x" << static_cast<int>(c.sent);
}

class WriteCharTest : public ComPortTest, public ::testing::WithParamInterface<WriteCharCase> {};

TEST_P(WriteCharTest, SendsExactlyTheLowByte) {
    OpenPty();
    ASSERT_EQ(m_port.WriteChar(GetParam().nValue), 1);
    EXPECT_EQ(m_pty.ReceiveAll(), Bytes{GetParam().sent});
}

const WriteCharCase WRITE_CHAR_CASES[] = {
    {0x00, 0x00},  {0xE1, 0xE1}, {0x1E1, 0xE1},      {0xFF, 0xFF},
    {0x100, 0x00}, {-1, 0xFF},   {0x7FFFFFED, 0xED},
};

INSTANTIATE_TEST_SUITE_P(Values, WriteCharTest, ::testing::ValuesIn(WRITE_CHAR_CASES));

TEST_F(ComPortTest, WriteLengthZeroSendsTextUpToTheZero) {
    OpenPty();
    const char text[] = "HELLO\0WORLD";
    ASSERT_EQ(m_port.Write(text, 0), 1);
    EXPECT_EQ(m_pty.ReceiveAll(), (Bytes{'H', 'E', 'L', 'L', 'O'}));
}

TEST_F(ComPortTest, WriteExplicitLengthSendsZerosToo) {
    OpenPty();
    const unsigned char bytes[] = {0x47, 0x00, 0x00, 0x12, 0x00};
    ASSERT_EQ(m_port.Write(bytes, sizeof bytes), 1);
    EXPECT_EQ(m_pty.ReceiveAll(), Bytes(bytes, bytes + sizeof bytes));
}

// Far more than a pty buffers: Write keeps handing bytes over until all are gone, in order.
TEST_F(ComPortTest, WriteHandsOverALargeBufferWhole) {
    OpenPty();
    Bytes data(256 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 251);
    Bytes got;
    std::thread reader([&] { got = m_pty.Receive(data.size(), 10s); });
    ASSERT_EQ(m_port.Write(data.data(), static_cast<unsigned>(data.size())), 1);
    reader.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

// A far end that never reads must not hold the writer forever; the write counts as failed,
// which the link does not report.
TEST_F(ComPortTest, WriteToAFarEndThatNeverReadsGivesUp) {
    OpenPty();
    RecordTap();
    Bytes data(1024 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 251);
    auto start = Clock::now();
    EXPECT_EQ(m_port.Write(data.data(), static_cast<unsigned>(data.size())), 1);
    double elapsed = MsSince(start);
    EXPECT_GE(elapsed, 900.0);
    EXPECT_LT(elapsed, 5000.0);
    EXPECT_EQ(m_port.State(), CComPort::HandleState::Open);
    EXPECT_FALSE(m_port.HungUp());
    // The tap saw the part that was handed over, once, and that is what the far end can read.
    ASSERT_EQ(m_taps.size(), 1u);
    const Bytes& handed = m_taps[0].bytes;
    EXPECT_GT(handed.size(), 0u);
    EXPECT_LT(handed.size(), data.size());
    EXPECT_TRUE(std::equal(handed.begin(), handed.end(), data.begin()));
    EXPECT_EQ(m_pty.ReceiveAll().size(), handed.size());
}

TEST_F(ComPortTest, BytesCrossBothWaysThroughARedirectedComName) {
    RedirectCom(3, m_pty);
    ASSERT_EQ(m_port.Open("COM3", SETTINGS), 1);
    Bytes header(64);
    for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<unsigned char>(0xA0 + i);
    ASSERT_EQ(m_port.Write(header.data(), 64), 1);
    EXPECT_EQ(m_pty.Receive(64, 1s), header);

    m_pty.Send({0xE1, 0xE2, 0xE3});
    ASSERT_TRUE(WaitQueued(m_pty, 3));
    unsigned char buf[8] = {};
    EXPECT_EQ(m_port.Read(buf, 2), 2u);
    EXPECT_EQ(buf[0], 0xE1);
    EXPECT_EQ(buf[1], 0xE2);
    EXPECT_EQ(m_port.Read(buf, 8), 1u);
    EXPECT_EQ(buf[0], 0xE3);
    EXPECT_EQ(m_port.Read(buf, 8), 0u);
    EXPECT_TRUE(m_messages.empty());
}

// ---- The tap ----

TEST_F(ComPortTest, TapSeesExactlyTheBytesOfEachWrite) {
    OpenPty();
    RecordTap();
    Bytes header(64);
    for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<unsigned char>(0xC0 + i);
    ASSERT_EQ(m_port.Write(header.data(), 64), 1);
    ASSERT_EQ(m_port.WriteChar(0x1E1), 1);
    ASSERT_EQ(m_port.Write("HELLO\0WORLD", 0), 1);
    ASSERT_EQ(m_port.Write("", 0), 1);  // nothing moved: no call
    const Bytes zeros = {0x47, 0x00, 0x00};
    ASSERT_EQ(m_port.Write(zeros.data(), 3), 1);

    using D = CComPort::TapDirection;
    const std::vector<TapCall> expected = {{D::Sent, header},
                                           {D::Sent, {0xE1}},
                                           {D::Sent, {'H', 'E', 'L', 'L', 'O'}},
                                           {D::Sent, zeros}};
    EXPECT_EQ(m_taps, expected);
    EXPECT_EQ(m_pty.ReceiveAll(), Tapped(D::Sent));
}

// Each byte ReadChar takes is seen once, raw (no mask applied); a read that takes nothing is
// not seen at all.
TEST_F(ComPortTest, TapSeesTheBytesReadAndNothingForAnEmptyRead) {
    OpenPty();
    RecordTap();
    using D = CComPort::TapDirection;
    unsigned char place = UNTOUCHED;
    EXPECT_EQ(m_port.ReadChar(&place), 0);
    EXPECT_TRUE(m_taps.empty());

    m_pty.Send({0xC7, 0xE2, 0x00, 0x41, 0x42});
    ASSERT_TRUE(WaitQueued(m_pty, 5));
    for (unsigned char want : {0xC7, 0xE2, 0x00}) {
        ASSERT_EQ(m_port.ReadChar(&place), 1);
        EXPECT_EQ(place, want);
    }
    unsigned char buf[8] = {};
    EXPECT_EQ(m_port.Read(buf, 0), 0u);
    EXPECT_EQ(m_port.Read(buf, 8), 2u);
    EXPECT_EQ(m_port.Read(buf, 8), 0u);
    EXPECT_EQ(m_port.ReadChar(&place), 0);

    const std::vector<TapCall> expected = {{D::Received, {0xC7}},
                                           {D::Received, {0xE2}},
                                           {D::Received, {0x00}},
                                           {D::Received, {0x41, 0x42}}};
    EXPECT_EQ(m_taps, expected);
}

// A byte waiting after a write and a reply to it: both ways on one tap, in the order they
// happened, and a tap removed sees no more.
TEST_F(ComPortTest, TapKeepsTheOrderOfBothWaysUntilRemoved) {
    OpenPty();
    RecordTap();
    using D = CComPort::TapDirection;
    unsigned char place = 0;
    ASSERT_EQ(m_port.WriteChar(0xE1), 1);
    m_pty.Send({0xE2});
    ASSERT_EQ(m_port.ReadChar(&place), 1);
    ASSERT_EQ(m_port.WriteChar(0xEF), 1);
    m_port.SetTap(nullptr);
    ASSERT_EQ(m_port.WriteChar(0xE6), 1);
    m_pty.Send({0xE3});
    ASSERT_EQ(m_port.ReadChar(&place), 1);
    const std::vector<TapCall> expected = {
        {D::Sent, {0xE1}}, {D::Received, {0xE2}}, {D::Sent, {0xEF}}};
    EXPECT_EQ(m_taps, expected);
}

TEST_F(ComPortTest, ReadOfZeroTakesNothing) {
    OpenPty();
    m_pty.Send({0x11});
    ASSERT_TRUE(WaitQueued(m_pty, 1));
    unsigned char buf[1] = {UNTOUCHED};
    EXPECT_EQ(m_port.Read(buf, 0), 0u);
    EXPECT_EQ(buf[0], UNTOUCHED);
    EXPECT_EQ(Queued(m_pty), 1);
}

// ---- Line setup ----

// What the text does to the termios record is checked in line_termios_test; here the record
// must reach a real line. A pty keeps CS8 without parity whatever it is asked, so only the
// rate and the stop bits show the text.
struct SetupCase {
    const char* settings;
    speed_t speed;  // 0: left at what the line had
    bool bTwoStop;
};

std::ostream& operator<<(std::ostream& os, const SetupCase& c) {
    return os << '"' << c.settings << '"';
}

class LineSetupTest : public ComPortTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(LineSetupTest, LineIsRawWithTheTextsRate) {
    const SetupCase& c = GetParam();
    // Leave the line cooked, echoing and with flow control on, as a previous program might.
    termios before{};
    ASSERT_EQ(tcgetattr(m_pty.SlaveHoldFd(), &before), 0);
    before.c_iflag |= IXON | IXOFF | IXANY | ICRNL;
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_cflag |= CRTSCTS;
    cfsetspeed(&before, B9600);
    ASSERT_EQ(tcsetattr(m_pty.SlaveHoldFd(), TCSANOW, &before), 0);

    ASSERT_EQ(m_port.Open(m_pty.SlavePath().c_str(), c.settings), 1);
    termios tio{};
    ASSERT_EQ(tcgetattr(m_pty.SlaveHoldFd(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), c.speed ? c.speed : B9600);
    EXPECT_EQ(cfgetispeed(&tio), c.speed ? c.speed : B9600);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.bTwoStop);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);

    // Raw in practice: a CR from the far end arrives as it is and is not echoed back.
    m_pty.Send({'\r'});
    unsigned char place = 0;
    EXPECT_EQ(m_port.ReadChar(&place), 1);
    EXPECT_EQ(place, '\r');
    EXPECT_TRUE(m_pty.ReceiveAll().empty());
}

const SetupCase SETUP_CASES[] = {
    {"115200,N,8,1", B115200, false},
    {"57600,N,8,2", B57600, true},
    // No such rate: the driver would refuse it; the rest still applies and the port is open.
    {"123456,N,8,1", 0, false},
    // Not a settings text: raw, no flow control, rate unchanged; still an open port.
    {"garbage", 0, false},
};

INSTANTIATE_TEST_SUITE_P(Texts, LineSetupTest, ::testing::ValuesIn(SETUP_CASES));

// ---- States of the handle ----

enum class Setup { New, AfterClose, FailedOpen };

struct StateCase {
    const char* name;
    Setup setup;
    int nWrite;
    CComPort::HandleState state;
};

std::ostream& operator<<(std::ostream& os, const StateCase& c) {
    return os << c.name;
}

class LinkStateTest : public ComPortTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(LinkStateTest, WithoutAnOpenPortNothingCrossesTheLine) {
    const StateCase& c = GetParam();
    RecordTap();
    if (c.setup == Setup::AfterClose) {
        OpenPty();
        m_port.Close();
    } else if (c.setup == Setup::FailedOpen) {
        ASSERT_EQ(m_port.Open("/dev/quorvel-no-such-port", SETTINGS), 0);
    }
    EXPECT_EQ(m_port.State(), c.state);

    EXPECT_EQ(m_port.Write("\xE1\xE2", 2), c.nWrite);
    EXPECT_EQ(m_port.Write("text", 0), c.nWrite);
    EXPECT_EQ(m_port.WriteChar(0xE1), c.nWrite);
    EXPECT_EQ(m_port.Drain(), 0);

    m_pty.Send({0xE3});  // the far end speaks: none of it may reach a link that is not open
    ASSERT_TRUE(WaitQueued(m_pty, 1));
    unsigned char buf[4] = {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
    EXPECT_EQ(m_port.Read(buf, 4), 0u);
    unsigned char place = UNTOUCHED;
    auto start = Clock::now();
    EXPECT_EQ(m_port.ReadChar(&place), 0);
    EXPECT_GE(MsSince(start), 50.0);  // the polling window is kept even with no port
    EXPECT_EQ(place, UNTOUCHED);
    EXPECT_EQ(buf[0], UNTOUCHED);
    EXPECT_TRUE(m_pty.ReceiveAll().empty());

    m_port.Close();
    EXPECT_EQ(m_port.State(), CComPort::HandleState::None);
    EXPECT_EQ(m_port.Write("x", 1), 0);
    EXPECT_EQ(Queued(m_pty), 1);  // Close touched no line
    EXPECT_TRUE(m_taps.empty()) << "the tap saw bytes that never crossed the line";
}

const StateCase STATE_CASES[] = {
    {"New", Setup::New, 0, CComPort::HandleState::None},
    {"AfterClose", Setup::AfterClose, 0, CComPort::HandleState::None},
    {"FailedOpen", Setup::FailedOpen, 1, CComPort::HandleState::Invalid},
};

INSTANTIATE_TEST_SUITE_P(States, LinkStateTest, ::testing::ValuesIn(STATE_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Failed opens ----

struct FailCase {
    const char* name;
    const char* portName;
    const char* redirectCom3;  // nullptr: no redirection
    int nErrno;
};

std::ostream& operator<<(std::ostream& os, const FailCase& c) {
    return os << c.name;
}

class FailedOpenTest : public ComPortTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailedOpenTest, ReportsNameAndReason) {
    const FailCase& c = GetParam();
    if (c.redirectCom3) {
        CPortMap::Redirect(3, c.redirectCom3);
        ASSERT_EQ(CPortMap::DevicePath("COM3"), c.redirectCom3);
    }
    EXPECT_EQ(m_port.Open(c.portName, SETTINGS), 0);
    EXPECT_EQ(m_port.State(), CComPort::HandleState::Invalid);
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text, std::string(c.portName) + " Open Error!");
    EXPECT_NE(m_messages[0].detail.find(std::strerror(c.nErrno)), std::string::npos)
        << m_messages[0].detail;
    EXPECT_EQ(m_port.LastOpenErrno(), c.nErrno);
    EXPECT_EQ(m_port.LastOpenError(), m_messages[0].detail);
}

const FailCase FAIL_CASES[] = {
    {"NoSuchDevice", "/dev/quorvel-no-such-port", nullptr, ENOENT},
    {"RedirectedComToNothing", "COM3", "/tmp/quorvel-no-such-dir/port", ENOENT},
    {"Directory", "/tmp", nullptr, EISDIR},
};

INSTANTIATE_TEST_SUITE_P(Cases, FailedOpenTest, ::testing::ValuesIn(FAIL_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// A path that is no terminal is never taken for a line: a regular file would be overwritten by
// the protocol and read back as the receiver's replies.
TEST_F(ComPortTest, PathThatIsNoTerminalIsRefused) {
    char dir[] = "/tmp/quorvel-notty-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/image-like.bin";
    const std::string fifo = std::string(dir) + "/fifo";
    const std::string content = "not a line, keep me";
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(content.c_str(), f);
        std::fclose(f);
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    for (const std::string& path : {file, fifo, std::string("/dev/null")}) {
        m_messages.clear();
        EXPECT_EQ(m_port.Open(path.c_str(), SETTINGS), 0) << path;
        EXPECT_EQ(m_port.State(), CComPort::HandleState::Invalid) << path;
        ASSERT_EQ(m_messages.size(), 1u) << path;
        EXPECT_EQ(m_messages[0].text, path + " Open Error!");
        EXPECT_NE(m_messages[0].detail.find("not a serial device"), std::string::npos)
            << m_messages[0].detail;
        EXPECT_EQ(m_port.WriteChar(0xE1), 1) << "a failed open keeps the quirk";
        m_port.Close();
    }
    FILE* f = std::fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char back[64] = {};
    const size_t n = std::fread(back, 1, sizeof back - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(back, n), content) << "the file was written to";
    unlink(file.c_str());
    unlink(fifo.c_str());
    rmdir(dir);
}

TEST_F(ComPortTest, SuccessfulOpenClearsTheLastError) {
    ASSERT_EQ(m_port.Open("/dev/quorvel-no-such-port", SETTINGS), 0);
    EXPECT_FALSE(m_port.LastOpenError().empty());
    OpenPty();
    EXPECT_TRUE(m_port.LastOpenError().empty());
    EXPECT_EQ(m_port.LastOpenErrno(), 0);
}

TEST(ComPortMessages, WithoutAHandlerTheMessageGoesToStandardError) {
    CComPort port;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(port.Open("/dev/quorvel-no-such-port", SETTINGS), 0);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("/dev/quorvel-no-such-port Open Error!"), std::string::npos) << out;
    EXPECT_NE(out.find(std::strerror(ENOENT)), std::string::npos) << out;
}

// Permission refused: the detail names the group that owns the device. Root is never refused,
// so the open runs in a child that has given up root.
TEST(ComPortMessages, PermissionDeniedNamesTheDevicesGroup) {
    char path[] = "/tmp/quorvel-locked-port-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The group may open it (a mode 600 device gets the owner's advice instead).
    ASSERT_EQ(chmod(path, 0660), 0);
    struct stat st {};
    ASSERT_EQ(stat(path, &st), 0);
    const group* gr = getgrgid(st.st_gid);
    ASSERT_NE(gr, nullptr);
    const std::string expected = std::string("group '") + gr->gr_name + "'";

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        CComPort port;
        std::string detail;
        port.SetMessageHandler([&](const std::string&, const std::string& d) { detail = d; });
        int result = port.Open(path, SETTINGS);
        detail += '\n';
        if (write(pipeFds[1], detail.data(), detail.size()) < 0) _exit(4);
        _exit(result == 0 && port.LastOpenErrno() == EACCES ? 0 : 2);
    }
    close(pipeFds[1]);
    std::string detail;
    char buf[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) detail.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    unlink(path);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << detail;
    EXPECT_NE(detail.find(std::strerror(EACCES)), std::string::npos) << detail;
    EXPECT_NE(detail.find(expected), std::string::npos) << detail;
    EXPECT_NE(detail.find("usermod -aG " + std::string(gr->gr_name)), std::string::npos) << detail;
}

// ---- Exclusive use ----

TEST_F(ComPortTest, SecondOpenOfAHeldPortIsRefused) {
    RedirectCom(2, m_pty);
    ASSERT_EQ(m_port.Open("COM2", SETTINGS), 1);

    CComPort other;
    std::vector<Message> otherMessages;
    other.SetMessageHandler([&](const std::string& text, const std::string& detail) {
        otherMessages.push_back({text, detail});
    });
    EXPECT_EQ(other.Open("COM2", SETTINGS), 0);
    EXPECT_EQ(other.State(), CComPort::HandleState::Invalid);
    ASSERT_EQ(otherMessages.size(), 1u);
    EXPECT_EQ(otherMessages[0].text, "COM2 Open Error!");
    EXPECT_NE(otherMessages[0].detail.find("in use by another program"), std::string::npos)
        << otherMessages[0].detail;

    // The refused open disturbed nothing: the holder still talks, and nothing of the other's
    // writes reaches the line.
    EXPECT_EQ(other.WriteChar(0x99), 1);
    EXPECT_EQ(m_port.WriteChar(0xE1), 1);
    EXPECT_EQ(m_pty.ReceiveAll(), Bytes{0xE1});
    other.Close();
    EXPECT_EQ(m_port.WriteChar(0xE2), 1);
    EXPECT_EQ(m_pty.ReceiveAll(), Bytes{0xE2});

    m_port.Close();
    EXPECT_EQ(other.Open("COM2", SETTINGS), 1);
    EXPECT_EQ(otherMessages.size(), 1u);
}

#ifdef TIOCGEXCL
TEST_F(ComPortTest, ExclusiveModeIsHeldOnlyWhileOpen) {
    int excl = -1;
    ASSERT_EQ(ioctl(m_pty.SlaveHoldFd(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    OpenPty();
    ASSERT_EQ(ioctl(m_pty.SlaveHoldFd(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);
    m_port.Close();
    ASSERT_EQ(ioctl(m_pty.SlaveHoldFd(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0) << "a port closed by the link must not stay locked for other programs";
}
#endif

// ---- Moving the link, purges ----

TEST_F(ComPortTest, CloseThenOpenMovesTheLinkAndDropsTheOldQueue) {
    CPtyPair second;
    ASSERT_TRUE(second.Ok());
    OpenPty();
    m_pty.Send({0x55, 0x66});
    ASSERT_TRUE(WaitQueued(m_pty, 2));

    second.Send({0x77});  // waiting before the open: purged by it
    ASSERT_TRUE(WaitQueued(second, 1));

    m_port.Close();
    EXPECT_EQ(Queued(m_pty), 0) << "the closing purge leaves nothing queued on the old port";

    ASSERT_EQ(m_port.Open(second.SlavePath().c_str(), SETTINGS), 1);
    EXPECT_EQ(Queued(second), 0) << "the opening purge empties the new port's queue";
    unsigned char place = UNTOUCHED;
    EXPECT_EQ(m_port.ReadChar(&place), 0);
    EXPECT_EQ(place, UNTOUCHED);

    ASSERT_EQ(m_port.WriteChar(0xE1), 1);
    EXPECT_EQ(second.ReceiveAll(), Bytes{0xE1});
    EXPECT_TRUE(m_pty.ReceiveAll().empty());

    second.Send({0xE7});
    EXPECT_EQ(m_port.ReadChar(&place), 1);
    EXPECT_EQ(place, 0xE7);
}

TEST_F(ComPortTest, SecondOpenWithoutCloseMovesTheLinkToo) {
    CPtyPair second;
    ASSERT_TRUE(second.Ok());
    OpenPty();
    ASSERT_EQ(m_port.Open(second.SlavePath().c_str(), SETTINGS), 1);
    // The first port was let go: another link can hold it now.
    CComPort other;
    other.SetMessageHandler([](const std::string&, const std::string&) {});
    EXPECT_EQ(other.Open(m_pty.SlavePath().c_str(), SETTINGS), 1);
    ASSERT_EQ(m_port.WriteChar(0xE9), 1);
    EXPECT_EQ(second.ReceiveAll(), Bytes{0xE9});
}

// The last byte written before the closing purge arrives when the writer drains first.
TEST_F(ComPortTest, DrainBeforeCloseKeepsTheLastByte) {
    EXPECT_EQ(m_port.Drain(), 0);
    int lost = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(m_port.Open(m_pty.SlavePath().c_str(), SETTINGS), 1);
        ASSERT_EQ(m_port.WriteChar(0xED), 1);
        ASSERT_EQ(m_port.Drain(), 1);
        m_port.Close();
        if (m_pty.Receive(1, 200ms) != Bytes{0xED}) ++lost;
    }
    EXPECT_EQ(lost, 0);
}

// ---- The far end goes away ----

class HangupTest : public ComPortTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HangupTest, ReadCharKeepsItsWindowWithoutSpinning) {
    OpenPty();
    unsigned char place = UNTOUCHED;
    m_pty.Send({0xE1});
    ASSERT_EQ(m_port.ReadChar(&place), 1);
    EXPECT_FALSE(m_port.HungUp());

    if (GetParam()) m_pty.ReleaseSlaveHold();
    m_pty.CloseMaster();

    constexpr int CALLS = 4;
    double cpuStart = CpuMs();
    auto start = Clock::now();
    for (int i = 0; i < CALLS; ++i) {
        auto callStart = Clock::now();
        place = UNTOUCHED;
        EXPECT_EQ(m_port.ReadChar(&place), 0);
        EXPECT_GE(MsSince(callStart), 50.0) << "each of the 50 waits lasts its full time";
        EXPECT_EQ(place, UNTOUCHED);
    }
    double wall = MsSince(start);
    double cpu = CpuMs() - cpuStart;
    EXPECT_LT(wall, CALLS * 500.0);
    EXPECT_LT(cpu, 0.3 * wall) << "cpu " << cpu << " ms in " << wall << " ms";
    EXPECT_TRUE(m_port.HungUp());

    RecordTap();
    EXPECT_EQ(m_port.WriteChar(0xE1), 1);  // a failed write is not reported
    EXPECT_TRUE(m_taps.empty()) << "nothing was handed over";
    EXPECT_EQ(m_port.State(), CComPort::HandleState::Open);
    m_port.Close();
    EXPECT_EQ(m_port.State(), CComPort::HandleState::None);
}

INSTANTIATE_TEST_SUITE_P(SlaveHold, HangupTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Released" : "Kept"; });

TEST_F(ComPortTest, ReopenForgetsAnEarlierHangup) {
    CPtyPair second;
    ASSERT_TRUE(second.Ok());
    OpenPty();
    m_pty.CloseMaster();
    unsigned char place = 0;
    EXPECT_EQ(m_port.ReadChar(&place), 0);
    EXPECT_TRUE(m_port.HungUp());
    m_port.Close();
    ASSERT_EQ(m_port.Open(second.SlavePath().c_str(), SETTINGS), 1);
    EXPECT_FALSE(m_port.HungUp());
}

}  // namespace
