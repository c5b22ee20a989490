// The Win32 link on a real line: QUORVEL_LINK_PORTS names two COM ports that are the two ends of
// one line (under Wine, two pseudo-terminals joined back to back), "COM15,COM16". One end is
// the link under test, the other a second link playing the far end.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "serial/com_port.h"

using namespace std::chrono_literals;

namespace {

const char* const SETTINGS = "115200,N,8,1";

struct Ports {
    std::string strHost;
    std::string strFarEnd;
};

Ports LinePorts() {
    const char* value = std::getenv("QUORVEL_LINK_PORTS");
    const std::string text = value ? value : "";
    const size_t comma = text.find(',');
    if (comma == std::string::npos) return {};
    return {text.substr(0, comma), text.substr(comma + 1)};
}

bool UnderWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class Line : public ::testing::Test {
protected:
    void SetUp() override {
        ports = LinePorts();
        if (ports.strHost.empty()) GTEST_SKIP() << "QUORVEL_LINK_PORTS names no line";
        link.SetMessageHandler([this](const std::string& text, const std::string& detail) {
            messages.push_back(text + " | " + detail);
        });
        ASSERT_EQ(farEnd.Open(ports.strFarEnd.c_str(), SETTINGS), 1) << ports.strFarEnd;
    }

    // What the far end has received within timeout, at least count bytes when they come.
    std::vector<unsigned char> FarReceives(size_t count, std::chrono::milliseconds timeout) {
        std::vector<unsigned char> got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            unsigned char byte = 0;
            if (farEnd.ReadChar(&byte)) got.push_back(byte);
        }
        return got;
    }

    Ports ports;
    CComPort link;
    CComPort farEnd;
    std::vector<std::string> messages;
};

TEST_F(Line, BytesCrossBothWaysAndALengthOfZeroSendsTheTextUpToItsZero) {
    ASSERT_EQ(link.Open(ports.strHost.c_str(), SETTINGS), 1);
    EXPECT_EQ(link.State(), CComPort::HandleState::Open);
    EXPECT_EQ(link.Write("IRD\0tail", 0), 1);
    EXPECT_EQ(FarReceives(3, 2s), (std::vector<unsigned char>{'I', 'R', 'D'}));
    EXPECT_TRUE(FarReceives(1, 200ms).empty()) << "the zero or what follows it went out";

    EXPECT_EQ(farEnd.Write("\xe7\xe8", 2), 1);
    unsigned char first = 0;
    unsigned char second = 0;
    ASSERT_EQ(link.ReadChar(&first), 1);
    // The second byte stays queued for the next call.
    ASSERT_EQ(link.ReadChar(&second), 1);
    EXPECT_EQ(first, 0xe7);
    EXPECT_EQ(second, 0xe8);
}

TEST_F(Line, WriteCharSendsExactlyOneByteForEveryValue) {
    ASSERT_EQ(link.Open(ports.strHost.c_str(), SETTINGS), 1);
    const std::vector<int> values = {0x00, 0x20, 0xE1, 0xFF, 0x1A5, -1};
    for (int value : values) EXPECT_EQ(link.WriteChar(value), 1) << value;
    EXPECT_EQ(FarReceives(values.size(), 2s),
              (std::vector<unsigned char>{0x00, 0x20, 0xE1, 0xFF, 0xA5, 0xFF}));
    EXPECT_TRUE(FarReceives(1, 200ms).empty());
}

TEST_F(Line, ReadCharWithNothingComingLeavesThePlaceUntouched) {
    ASSERT_EQ(link.Open(ports.strHost.c_str(), SETTINGS), 1);
    unsigned char place = 0x5A;
    EXPECT_EQ(link.ReadChar(&place), 0);
    EXPECT_EQ(place, 0x5A);
}

TEST_F(Line, AByteThatArrivesDuringThePollsIsReturned) {
    ASSERT_EQ(link.Open(ports.strHost.c_str(), SETTINGS), 1);
    // Written while ReadChar polls: the far end sends after the first polls have found nothing.
    std::thread sender([this] {
        std::this_thread::sleep_for(10ms);
        farEnd.WriteChar(0xE2);
    });
    unsigned char place = 0;
    int got = 0;
    // A loaded machine may start the sender late: keep calling as the engine does.
    for (int i = 0; i < 100 && got == 0; ++i) got = link.ReadChar(&place);
    sender.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(place, 0xE2);
}

TEST_F(Line, TapSeesWhatWasSentAndWhatWasTaken) {
    std::vector<std::string> seen;
    link.SetTap([&](CComPort::TapDirection direction, const std::uint8_t* bytes, unsigned count) {
        seen.push_back(std::string(direction == CComPort::TapDirection::Sent ? "sent " : "got ") +
                       std::string(reinterpret_cast<const char*>(bytes), count));
    });
    ASSERT_EQ(link.Open(ports.strHost.c_str(), SETTINGS), 1);
    link.Write("ab", 2);
    ASSERT_EQ(FarReceives(2, 2s).size(), 2u);
    farEnd.Write("c", 1);
    unsigned char byte = 0;
    ASSERT_EQ(link.ReadChar(&byte), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"sent ab", "got c"}));
}

TEST_F(Line, TheLastByteBeforeADrainedCloseArrives) {
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(link.Open(ports.strHost.c_str(), SETTINGS), 1);
        link.WriteChar(0xEC);
        EXPECT_EQ(link.Drain(), 1);
        link.Close();
        EXPECT_EQ(FarReceives(1, 2s), std::vector<unsigned char>{0xEC}) << "round " << round;
    }
}

TEST_F(Line, CloseAndOpenAgainDiscardsWhatWasQueuedOnTheLine) {
    ASSERT_EQ(link.Open(ports.strHost.c_str(), SETTINGS), 1);
    farEnd.Write("old", 3);
    std::this_thread::sleep_for(100ms);  // let the bytes reach the link's queue
    link.Close();
    EXPECT_EQ(link.State(), CComPort::HandleState::None);
    ASSERT_EQ(link.Open(ports.strHost.c_str(), SETTINGS), 1);
    unsigned char place = 0;
    EXPECT_EQ(link.ReadChar(&place), 0) << "a purged byte came through: " << int(place);
    farEnd.WriteChar('n');
    EXPECT_EQ(link.ReadChar(&place), 1);
    EXPECT_EQ(place, 'n');
}

TEST_F(Line, AWriteToALineNobodyReadsGivesUpInsteadOfHoldingTheWorker) {
    // The far end never reads: once the line's buffers are full the write makes no progress,
    // and the stall bound ends it. It still returns 1 (a failed write is not reported); the tap
    // shows how much really left.
    unsigned tapped = 0;
    link.SetTap([&](CComPort::TapDirection direction, const std::uint8_t*, unsigned count) {
        if (direction == CComPort::TapDirection::Sent) tapped += count;
    });
    ASSERT_EQ(link.Open(ports.strHost.c_str(), SETTINGS), 1);
    const std::vector<unsigned char> block(1 << 20, 0x55);
    EXPECT_EQ(link.Write(block.data(), static_cast<unsigned>(block.size())), 1);
    EXPECT_LT(tapped, block.size());
    // The link is still usable afterwards.
    EXPECT_EQ(link.WriteChar(0xE1), 1);
}

TEST_F(Line, APortHeldByAnotherHandleDoesNotOpen) {
    if (UnderWine()) {
        GTEST_SKIP() << "Wine does not refuse a second CreateFileA with share mode 0 on a port";
    }
    ASSERT_EQ(link.Open(ports.strHost.c_str(), SETTINGS), 1);
    CComPort second;
    std::vector<std::string> said;
    second.SetMessageHandler(
        [&](const std::string& text, const std::string&) { said.push_back(text); });
    EXPECT_EQ(second.Open(ports.strHost.c_str(), SETTINGS), 0);
    EXPECT_EQ(second.State(), CComPort::HandleState::Invalid);
    EXPECT_EQ(said, std::vector<std::string>{ports.strHost + " Open Error!"});
    EXPECT_EQ(second.LastOpenErrno(), EBUSY);
}

// What the last program left on the port does not reach this link: time-outs that cut a write
// short, CTS/DSR flow control and DSR sensitivity that stop replies on a three-wire cable, and
// abort-on-error. A helper handle presets them first; the link's own handle must read back the
// safe form (under Wine the presets do not even survive the close, so the read-back is what
// shows the link's own settings), and a whole packet crosses.
TEST_F(Line, LineSettingsAreSetWholeNotInherited) {
    HANDLE helper = CreateFileA(("\\\\.\\" + ports.strHost).c_str(), GENERIC_READ | GENERIC_WRITE,
                                0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(helper, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS cut = {0, 0, 0, 0, 1};
    SetCommTimeouts(helper, &cut);
    DCB left;
    std::memset(&left, 0, sizeof left);
    left.DCBlength = sizeof left;
    GetCommState(helper, &left);
    left.fOutxCtsFlow = TRUE;
    left.fOutxDsrFlow = TRUE;
    left.fDsrSensitivity = TRUE;
    left.fAbortOnError = TRUE;
    left.fDtrControl = DTR_CONTROL_DISABLE;
    left.fRtsControl = RTS_CONTROL_HANDSHAKE;
    SetCommState(helper, &left);
    CloseHandle(helper);

    ASSERT_EQ(link.Open(ports.strHost.c_str(), SETTINGS), 1);
    HANDLE h = reinterpret_cast<HANDLE>(link.NativeHandle());
    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0xA5, sizeof timeouts);
    ASSERT_TRUE(GetCommTimeouts(h, &timeouts));
    EXPECT_EQ(timeouts.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    EXPECT_TRUE(dcb.fBinary);
    EXPECT_FALSE(dcb.fOutxCtsFlow);
    EXPECT_FALSE(dcb.fOutxDsrFlow);
    EXPECT_FALSE(dcb.fDsrSensitivity);
    EXPECT_FALSE(dcb.fAbortOnError);
    EXPECT_FALSE(dcb.fOutX);
    EXPECT_FALSE(dcb.fInX);
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
    EXPECT_EQ(dcb.BaudRate, 115200u);

    std::vector<unsigned char> packet(1024);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(link.Write(packet.data(), static_cast<unsigned>(packet.size())), 1);
    EXPECT_EQ(FarReceives(packet.size(), 5s), packet);
}

// The reply to a write cannot come before its bytes have left the line: a byte 70 ms after a
// 1024-byte write (89 ms on the line) is still within the first window.
TEST_F(Line, ReplyWindowAfterAWriteWaitsForTheBytesOnTheLine) {
    ASSERT_EQ(link.Open(ports.strHost.c_str(), SETTINGS), 1);
    const std::vector<unsigned char> packet(1024, 0x47);
    ASSERT_EQ(link.Write(packet.data(), static_cast<unsigned>(packet.size())), 1);
    ASSERT_EQ(FarReceives(packet.size(), 5s).size(), packet.size());
    ASSERT_EQ(link.Write(packet.data(), static_cast<unsigned>(packet.size())), 1);
    std::thread late([this] {
        std::this_thread::sleep_for(70ms);
        farEnd.WriteChar(0xE5);
    });
    unsigned char place = 0;
    EXPECT_EQ(link.ReadChar(&place), 1);
    late.join();
    EXPECT_EQ(place, 0xE5);
}

// An adapter pulled with I/O pending: Wine reports a pty's going with no error at all, so the
// seam makes the port fail as a removed adapter's does. The port is gone from then on, and
// says so once the grace has passed.
TEST_F(Line, APortFailingAsARemovedAdaptersIsGone) {
    SetEnvironmentVariableA("QUORVEL_TEST_GONE_AFTER", "3");
    const int opened = link.Open(ports.strHost.c_str(), SETTINGS);
    SetEnvironmentVariableA("QUORVEL_TEST_GONE_AFTER", nullptr);
    ASSERT_EQ(opened, 1);
    EXPECT_EQ(link.Write("abc", 3), 1);
    EXPECT_FALSE(link.HungUp());
    EXPECT_FALSE(link.GoneFor(0ms));
    EXPECT_EQ(FarReceives(3, 2s), (std::vector<unsigned char>{'a', 'b', 'c'}));
    EXPECT_EQ(link.Write("d", 1), 1);
    EXPECT_TRUE(link.HungUp());
    EXPECT_TRUE(FarReceives(1, 200ms).empty()) << "a byte left a removed adapter";
    unsigned char place = 0x11;
    EXPECT_EQ(link.ReadChar(&place), 0);
    EXPECT_EQ(place, 0x11);
    // Looked at again once the hang-up is known; gone from that look on.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(link.GoneFor(5s)) << "gone before its grace";
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(link.GoneFor(100ms));
    // A port opened afresh (the adapter back) is no longer gone.
    link.Close();
    ASSERT_EQ(link.Open(ports.strHost.c_str(), SETTINGS), 1);
    EXPECT_FALSE(link.GoneFor(0ms));
    EXPECT_FALSE(link.HungUp());
}

// --- links that hold no port ----------------------------------------------------------------

TEST(NoPort, NewAndClosedLinksWriteNothingAndReportZero) {
    CComPort port;
    EXPECT_EQ(port.State(), CComPort::HandleState::None);
    EXPECT_EQ(port.Write("x", 1), 0);
    EXPECT_EQ(port.WriteChar(0xE1), 0);
    unsigned char place = 7;
    EXPECT_EQ(port.Read(&place, 1), 0u);
    port.Close();
    EXPECT_EQ(port.Write("x", 1), 0);
}

TEST(NoPort, AMissingPortShowsItsNameAndTheSystemsReason) {
    // COM99 is mapped in no prefix and exists on no PC the tests run on.
    CComPort port;
    std::vector<std::string> texts;
    std::vector<std::string> details;
    port.SetMessageHandler([&](const std::string& text, const std::string& detail) {
        texts.push_back(text);
        details.push_back(detail);
    });
    EXPECT_EQ(port.Open("COM99", SETTINGS), 0);
    ASSERT_EQ(texts, std::vector<std::string>{"COM99 Open Error!"});
    // The device namespace name that the link really opened, then the system's own words.
    EXPECT_EQ(details[0].rfind("\\\\.\\COM99: ", 0), 0u) << details[0];
    EXPECT_GT(details[0].size(), std::string("\\\\.\\COM99: ").size());
    EXPECT_EQ(port.LastOpenErrno(), ENOENT);
    EXPECT_EQ(port.State(), CComPort::HandleState::Invalid);

    // The failed link "writes" (the system refuses, unreported) and reads nothing.
    EXPECT_EQ(port.Write("x", 1), 1);
    unsigned char place = 0x33;
    EXPECT_EQ(port.ReadChar(&place), 0);
    EXPECT_EQ(place, 0x33);
    port.Close();
    EXPECT_EQ(port.State(), CComPort::HandleState::None);
    EXPECT_EQ(port.Write("x", 1), 0);
}

// What opens but is no serial device is refused before a byte is written to it: the protocol
// would overwrite a file's first bytes and read its own writes back as replies.
TEST(NoPort, WhatIsNoSerialDeviceIsRefusedAndLeftUntouched) {
    char dir[MAX_PATH] = {};
    ASSERT_GT(GetTempPathA(sizeof dir, dir), 0u);
    const std::string file = std::string(dir) + "quorvel-notes.txt";
    const std::string content = "not a line, keep me";
    {
        HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
        CloseHandle(h);
    }
    // A file, and a character device that has no line settings (NUL).
    for (const std::string& name : {file, std::string("NUL")}) {
        CComPort port;
        std::vector<std::string> said;
        port.SetMessageHandler([&](const std::string& text, const std::string& detail) {
            said.push_back(text + " | " + detail);
        });
        EXPECT_EQ(port.Open(name.c_str(), SETTINGS), 0) << name;
        EXPECT_EQ(port.State(), CComPort::HandleState::Invalid) << name;
        ASSERT_EQ(said.size(), 1u) << name;
        EXPECT_EQ(said[0].rfind(name + " Open Error! | ", 0), 0u) << said[0];
        EXPECT_NE(said[0].find("not a serial device"), std::string::npos) << said[0];
        EXPECT_EQ(port.LastOpenErrno(), ENOTTY);
        EXPECT_EQ(port.WriteChar(0xE1), 1) << "a failed open keeps the quirk";
        port.Close();
    }
    HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char back[64] = {};
    DWORD n = 0;
    ReadFile(h, back, sizeof back - 1, &n, nullptr);
    CloseHandle(h);
    EXPECT_EQ(std::string(back, n), content) << "the file was written to";
    DeleteFileA(file.c_str());
}

}  // namespace
