// The receiver simulator driven as a host would drive it: raw bytes on its pseudo-terminal.
#include "ird_simulator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "sha256.h"
#include "test_image.h"
#include "upgrade_image.h"

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr auto WAIT = 5s;

// The host's end of the line: the slave opened by name and set raw, as the link does.
class CRawHost {
public:
    explicit CRawHost(const std::string& path) {
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) return;
        termios tio{};
        tcgetattr(m_fd, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_fd, TCSANOW, &tio);
    }
    ~CRawHost() {
        if (m_fd >= 0) close(m_fd);
    }
    CRawHost(const CRawHost&) = delete;
    CRawHost& operator=(const CRawHost&) = delete;

    bool Ok() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

    void Send(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            pollfd p{m_fd, POLLOUT, 0};
            if (poll(&p, 1, 100) < 0 || (p.revents & (POLLHUP | POLLERR))) return;
        }
    }
    void Send(std::uint8_t code) { Send(Bytes{code}); }

    // One byte within the timeout, -1 when none came.
    int Read(std::chrono::milliseconds timeout = WAIT) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || !(p.revents & POLLIN)) return -1;
        std::uint8_t b = 0;
        return read(m_fd, &b, 1) == 1 ? b : -1;
    }

    // True when the far end has gone (POLLHUP) within the timeout.
    bool HungUp(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                if (p.revents & POLLHUP) return true;
                std::uint8_t b;
                if (read(m_fd, &b, 1) < 0 && errno == EIO) return true;
            }
        }
        return false;
    }

private:
    int m_fd = -1;
};

enum class Fault { None, Checksum, Payload, Mark, Fill };

// A well-behaved host in a few lines: answers whatever the receiver says, keeps its packet
// index by the step-back rule, and spoils chosen packets on their first sending.
struct CMiniHost {
    Bytes header;
    Bytes data;
    std::map<std::uint32_t, Fault> faults;
    std::string received;  // codes the receiver sent, "E2 E3 ..."
    bool bEnded = false;

    Bytes Packet(std::uint32_t index) {
        const std::uint32_t n = static_cast<std::uint32_t>(data.size());
        const std::uint32_t last = LastPacketIndex(n);
        Bytes p(DATA_PACKET_SIZE);
        FillDataPacket(p.data(), data.data(), n, index, last);
        const auto it = faults.find(index);
        if (it == faults.end()) return p;
        const Fault fault = it->second;
        faults.erase(it);
        switch (fault) {
            case Fault::None:
                break;
            case Fault::Checksum:
                p[DATA_CHECKSUM_OFFSET + 1] ^= 0x01;
                break;
            case Fault::Payload:
                p[1 + 17] ^= 0x10;
                break;
            case Fault::Mark:
                p[0] = 0x48;
                break;
            case Fault::Fill: {
                // One stray byte behind the data, with a checksum that covers it.
                const std::uint32_t used = n - index * DATA_PAYLOAD_SIZE;
                p[1 + used] = 0x5A;
                const std::uint16_t sum = PacketChecksum(p.data());
                p[DATA_CHECKSUM_OFFSET] = static_cast<std::uint8_t>(sum >> 8);
                p[DATA_CHECKSUM_OFFSET + 1] = static_cast<std::uint8_t>(sum);
                break;
            }
        }
        return p;
    }

    // Plays until the terminate is answered, or, with until, until it says the receiver is
    // done (a lossy line may lose the answer and hear the terminate request again).
    void Play(CRawHost& host, std::chrono::milliseconds limit = WAIT,
              const std::function<bool()>& until = nullptr) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::uint32_t next = 0, lastSent = 0;
        bool connected = false;
        host.Send(CMD_CONNECT_REQ);
        while (std::chrono::steady_clock::now() < end) {
            if (bEnded && until && until()) return;
            const int b = host.Read(55ms);
            if (b < 0) {
                if (!connected) host.Send(CMD_CONNECT_REQ);
                continue;
            }
            const std::uint8_t code = static_cast<std::uint8_t>(b) | CMD_RECEIVED_MASK;
            // A slow answer makes this host call again, as a real one does; the receiver's
            // answer to that second call is timing, not behaviour, and is left out.
            if (!(code == CMD_CONNECT_ACK && connected)) {
                char text[16];
                std::snprintf(text, sizeof text, "%02X", b);
                if (!received.empty()) received += ' ';
                received += text;
            }
            switch (code) {
                case CMD_CONNECT_ACK:
                    if (!connected) host.Send(CMD_CONNECT_RE_ACK);
                    connected = true;
                    break;
                case CMD_HEADER_REQ:
                    host.Send(header);
                    next = 0;
                    break;
                case CMD_HEADER_ACK:
                case CMD_HEADER_NACK:
                    host.Send(CMD_HEADER_TRANSFER_ACK);
                    break;
                case CMD_DATA_REQ:
                    lastSent = next;
                    host.Send(Packet(next));
                    next = next == LastPacketIndex(static_cast<std::uint32_t>(data.size()))
                               ? 0
                               : next + 1;
                    break;
                case CMD_DATA_NACK:
                    next = lastSent;
                    host.Send(CMD_DATA_TRANSFER_ACK);
                    break;
                case CMD_DATA_ACK:
                    host.Send(CMD_DATA_TRANSFER_ACK);
                    break;
                case CMD_TERMINATE_REQ:
                case CMD_TERMINATE_FAIL_REQ:
                    host.Send(CMD_TERMINATE_ACK);
                    bEnded = true;
                    if (!until) return;
                    break;
                default:
                    break;  // noise
            }
        }
    }
};

Bytes ImageOf(const Bytes& header, const Bytes& data) {
    Bytes all = header;
    all.insert(all.end(), data.begin(), data.end());
    return all;
}

// Two full packets and a final one of 500 bytes.
constexpr std::uint32_t THREE_PACKETS = 2 * DATA_PAYLOAD_SIZE + 500;

class SimTest : public ::testing::Test {
protected:
    void StartWith(SimOptions options) {
        sim.SetOptions(options);
        ASSERT_EQ(sim.Start(), 1) << sim.LastError();
        host = std::make_unique<CRawHost>(sim.SlavePath());
        ASSERT_TRUE(host->Ok());
    }
    void UseImage(std::uint32_t size, std::uint32_t magic = MAGIC_IRD_UPGRADE) {
        mini.data = CTestImages::Pattern(size);
        mini.header = CTestImages::Header(magic, size);
    }
    // Reads one code and checks it.
    void Expect(std::uint8_t code) {
        const int b = host->Read();
        ASSERT_EQ(b, code) << "transcript: " << sim.Transcript();
    }
    // Connects and takes the header request.
    void Connect() {
        host->Send(CMD_CONNECT_REQ);
        Expect(CMD_CONNECT_ACK);
        host->Send(CMD_CONNECT_RE_ACK);
        Expect(CMD_HEADER_REQ);
    }

    // Connect, then the header accepted: the receiver asks for packet 0.
    void ConnectThroughHeader() {
        Connect();
        host->Send(mini.header);
        Expect(CMD_HEADER_ACK);
        host->Send(CMD_HEADER_TRANSFER_ACK);
        Expect(CMD_DATA_REQ);
    }

    CIrdSimulator sim;
    std::unique_ptr<CRawHost> host;
    CMiniHost mini;
};

TEST_F(SimTest, WholeSessionReassemblesTheImage) {
    UseImage(THREE_PACKETS);
    StartWith({});
    mini.Play(*host);
    ASSERT_TRUE(mini.bEnded) << sim.Transcript();
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    EXPECT_EQ(sim.Transcript(),
              "hE1 rE2 hEF rE3 hHDR rE4 hE6 "
              "rE7 hPKT0 rE8 hEA rE7 hPKT1 rE8 hEA rE7 hPKT2 rE8 hEA rEB hED");
    const auto r = sim.Result(1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->bVerified) << r->strVerify;
    EXPECT_EQ(r->strVerify, "checksum ok");
    EXPECT_EQ(r->image, ImageOf(mini.header, mini.data));
    EXPECT_EQ(r->nDataSize, THREE_PACKETS);
    EXPECT_EQ(r->nPacketCount, 3u);
    EXPECT_EQ(r->counters.nPackets, 3u);
    EXPECT_EQ(r->counters.nPacketsAccepted, 3u);
    EXPECT_EQ(r->counters.nNacks, 0u);
    EXPECT_EQ(r->counters.nHeaders, 1u);
    EXPECT_EQ(r->counters.nBytesIn, 1u + 1 + 64 + 1 + 3 * (1024 + 1) + 1);
    EXPECT_EQ(r->counters.nBytesOut, 10u);

    // The packet entries carry what crossed the line.
    std::vector<SimLogEntry> packets;
    for (const auto& e : sim.Log())
        if (e.kind == SimLogEntry::Packet) packets.push_back(e);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[2].nIndex, 2u);
    EXPECT_EQ(packets[2].nLength, 500u);
    EXPECT_EQ(packets[0].nLength, DATA_PAYLOAD_SIZE);
    Bytes p(DATA_PACKET_SIZE);
    FillDataPacket(p.data(), mini.data.data(), THREE_PACKETS, 1, 2);
    EXPECT_EQ(packets[1].checksum, PacketChecksum(p.data()));

    CTestImages dir;
    const std::string out = dir.Dir() + "/received.auc";
    ASSERT_EQ(sim.WriteImage(out), 1);
    std::ifstream in(out, std::ios::binary);
    const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, ImageOf(mini.header, mini.data));
}

struct SizeCase {
    std::uint32_t size;
    std::uint32_t magic;
    std::uint32_t packets;
};

class SimSizes : public SimTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SimSizes, EveryImageSizeVerifies) {
    const SizeCase c = GetParam();
    UseImage(c.size, c.magic);
    StartWith({});
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success) << sim.Transcript();
    const auto r = sim.Result(1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->bVerified) << r->strVerify;
    EXPECT_EQ(r->nPacketCount, c.packets);
    EXPECT_EQ(r->counters.nPacketsAccepted, c.packets);
    EXPECT_EQ(r->image, ImageOf(mini.header, mini.data));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SimSizes,
    ::testing::Values(SizeCase{0, MAGIC_IRD_UPGRADE, 1}, SizeCase{3, MAGIC_BOOT_UPGRADE, 1},
                      SizeCase{1020, MAGIC_IRD_UPGRADE, 1}, SizeCase{1021, MAGIC_BOOT_UPGRADE, 2},
                      SizeCase{1022, MAGIC_IRD_UPGRADE, 2}, SizeCase{2042, MAGIC_IRD_UPGRADE, 3},
                      SizeCase{20000, MAGIC_BOOT_UPGRADE, 20}));

struct FaultCase {
    const char* name;
    Fault fault;
    std::uint32_t index;
    const char* why;  // start of the refusal note
};

class SimFaults : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SimFaults, BadPacketIsRefusedAndAskedForAgain) {
    const FaultCase c = GetParam();
    UseImage(THREE_PACKETS);
    mini.faults[c.index] = c.fault;
    StartWith({});
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success) << sim.Transcript();
    const std::string k = std::to_string(c.index);
    EXPECT_NE(sim.Transcript().find("hPKT" + k + "! rE9 hEA rE7 hPKT" + k + " rE8"),
              std::string::npos)
        << sim.Transcript();
    const auto r = sim.Result(1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->bVerified) << r->strVerify;
    EXPECT_EQ(r->image, ImageOf(mini.header, mini.data)) << "the refused copy must not be kept";
    EXPECT_EQ(r->counters.nNacks, 1u);
    EXPECT_EQ(r->counters.nBadPackets, 1u);
    EXPECT_EQ(r->counters.nPackets, 4u);
    bool noted = false;
    for (const auto& e : sim.Log())
        if (e.kind == SimLogEntry::Packet && !e.bOk) noted = e.strNote.rfind(c.why, 0) == 0;
    EXPECT_TRUE(noted) << "refusal reason should start with " << c.why;
}

INSTANTIATE_TEST_SUITE_P(Faults, SimFaults,
                         ::testing::Values(FaultCase{"Checksum", Fault::Checksum, 0, "checksum"},
                                           FaultCase{"Payload", Fault::Payload, 1, "checksum"},
                                           FaultCase{"Mark", Fault::Mark, 1, "mark 0x48"},
                                           FaultCase{"FinalMark", Fault::Mark, 2, "mark"},
                                           FaultCase{"Fill", Fault::Fill, 2, "fill byte 501"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SimTest, ScriptedHeaderNacksAskForTheHeaderAgain) {
    UseImage(1500);
    SimOptions o;
    o.nHeaderNacks = 2;
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    EXPECT_EQ(
        sim.Transcript().rfind(
            "hE1 rE2 hEF rE3 hHDR rE5 hE6 rE3 hHDR rE5 hE6 rE3 hHDR rE4 hE6 rE7 hPKT0 rE8", 0),
        0u)
        << sim.Transcript();
    const auto r = sim.Result(1);
    EXPECT_EQ(r->counters.nHeaders, 3u);
    EXPECT_EQ(r->counters.nHeaderNacks, 2u);
    EXPECT_TRUE(r->bVerified);
}

TEST_F(SimTest, HeaderWithUnknownMagicIsRefused) {
    SimOptions o;
    StartWith(o);
    Connect();
    Bytes bad = CTestImages::Header(MAGIC_IRD_UPGRADE, 10);
    WriteLe32(bad.data(), 0x00252104);  // the magic in the wrong byte order
    host->Send(bad);
    Expect(CMD_HEADER_NACK);
    host->Send(CMD_HEADER_TRANSFER_ACK);
    Expect(CMD_HEADER_REQ);
    host->Send(CTestImages::Header(MAGIC_BOOT_UPGRADE, 10));
    Expect(CMD_HEADER_ACK);
    EXPECT_NE(sim.Transcript().find("hHDR! rE5 hE6 rE3 hHDR rE4"), std::string::npos);
}

TEST_F(SimTest, ScriptedDataNacksRefuseEachChosenPacketOnce) {
    UseImage(THREE_PACKETS);
    SimOptions o;
    o.nackPackets = {0, 2};
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    EXPECT_EQ(sim.Transcript(),
              "hE1 rE2 hEF rE3 hHDR rE4 hE6 "
              "rE7 hPKT0 rE9 hEA rE7 hPKT0 rE8 hEA rE7 hPKT1 rE8 hEA "
              "rE7 hPKT2 rE9 hEA rE7 hPKT2 rE8 hEA rEB hED");
    const auto r = sim.Result(1);
    EXPECT_EQ(r->counters.nNacks, 2u);
    EXPECT_EQ(r->counters.nBadPackets, 0u);
    EXPECT_TRUE(r->bVerified);
    EXPECT_EQ(r->image, ImageOf(mini.header, mini.data));
}

struct EndCase {
    const char* name;
    bool bFail;
    int nEarlyAfter;
    SimOutcome outcome;
    const char* tail;  // how the transcript ends
    bool bVerified;
};

class SimEnds : public SimTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SimEnds, TerminateRequestsEndTheSession) {
    const EndCase c = GetParam();
    UseImage(THREE_PACKETS);
    SimOptions o;
    o.bFailTerminate = c.bFail;
    o.nEarlyTerminateAfter = c.nEarlyAfter;
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), c.outcome) << sim.Transcript();
    const std::string t = sim.Transcript();
    const std::string tail = c.tail;
    ASSERT_GE(t.size(), tail.size());
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail) << t;
    const auto r = sim.Result(1);
    EXPECT_EQ(r->bVerified, c.bVerified) << r->strVerify;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SimEnds,
    ::testing::Values(
        EndCase{"Fail", true, -1, SimOutcome::FailedTerminate, "hPKT2 rE8 hEA rEC hED", true},
        EndCase{"EarlyAfterOne", false, 1, SimOutcome::EarlyTerminate, "hPKT0 rE8 hEA rEB hED",
                false},
        EndCase{"EarlyAfterHeader", false, 0, SimOutcome::EarlyTerminate, "hHDR rE4 hE6 rEB hED",
                false},
        EndCase{"EarlyFail", true, 2, SimOutcome::FailedTerminate, "hPKT1 rE8 hEA rEC hED", false},
        EndCase{"EarlyAtTheEndIsNormal", false, 3, SimOutcome::Success, "hPKT2 rE8 hEA rEB hED",
                true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SimTest, EarlyTerminateTellsHowFarItGot) {
    UseImage(THREE_PACKETS);
    SimOptions o;
    o.nEarlyTerminateAfter = 1;
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::EarlyTerminate);
    const auto r = sim.Result(1);
    EXPECT_EQ(r->strVerify, "1 of 3 packets received");
    Bytes firstPacket = ImageOf(mini.header, mini.data);
    firstPacket.resize(IMAGE_HEADER_SIZE + DATA_PAYLOAD_SIZE);
    EXPECT_EQ(r->image, firstPacket);
}

TEST_F(SimTest, MaskedCodesAndNoiseGoOutAsScripted) {
    UseImage(1500);
    SimOptions o;
    o.bMaskAllCodes = true;
    o.prefixBefore[CMD_DATA_ACK] = {0x41};
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success) << sim.Transcript();
    EXPECT_EQ(sim.Transcript(),
              "hE1 rC2 hEF rC3 hHDR rC4 hE6 rC7 hPKT0 r41 rC8 hEA rC7 hPKT1 r41 rC8 hEA rCB hED");
    EXPECT_EQ(mini.received, "C2 C3 C4 C7 41 C8 C7 41 C8 CB");
    EXPECT_TRUE(sim.Result(1)->bVerified);
}

TEST_F(SimTest, SelectedCodesAreMasked) {
    UseImage(10);
    SimOptions o;
    o.maskedCodes = {CMD_DATA_ACK, CMD_TERMINATE_REQ};
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    EXPECT_EQ(mini.received, "E2 E3 E4 E7 C8 CB");
}

TEST_F(SimTest, AnswersOnlyTheKthConnectRequestAndToleratesAStrayOne) {
    SimOptions o;
    o.nConnectAfter = 3;
    StartWith(o);
    host->Send(CMD_CONNECT_REQ);
    EXPECT_EQ(host->Read(60ms), -1);
    host->Send(CMD_CONNECT_REQ);
    EXPECT_EQ(host->Read(60ms), -1);
    host->Send(CMD_CONNECT_REQ);
    Expect(CMD_CONNECT_ACK);
    // A request that crossed the answer on the line is not answered again...
    host->Send(CMD_CONNECT_REQ);
    EXPECT_EQ(host->Read(60ms), -1);
    host->Send(CMD_CONNECT_RE_ACK);
    Expect(CMD_HEADER_REQ);
    EXPECT_EQ(sim.Current().counters.nConnectRequests, 4u);
}

TEST_F(SimTest, AHostStillCallingAfterTheAnswerIsAnsweredAgain) {
    StartWith({});
    host->Send(CMD_CONNECT_REQ);
    Expect(CMD_CONNECT_ACK);
    host->Send(CMD_CONNECT_REQ);
    EXPECT_EQ(host->Read(60ms), -1);
    host->Send(CMD_CONNECT_REQ);
    Expect(CMD_CONNECT_ACK);
    host->Send(CMD_CONNECT_RE_ACK);
    Expect(CMD_HEADER_REQ);
}

TEST_F(SimTest, AReceiverThatNeverAnswersStaysQuiet) {
    SimOptions o;
    o.bNeverAnswer = true;
    StartWith(o);
    for (int i = 0; i < 5; ++i) {
        host->Send(CMD_CONNECT_REQ);
        EXPECT_EQ(host->Read(20ms), -1);
    }
    EXPECT_EQ(sim.Transcript(), "hE1 hE1 hE1 hE1 hE1");
    EXPECT_EQ(sim.WaitFinished(10ms), SimOutcome::Timeout);
}

// Where the host cancels, and what it has said before.
struct CancelCase {
    const char* name;
    int nAfterPackets;   // the host stops answering after this many packets were acknowledged
    bool bInsteadOfAck;  // ED instead of the data transfer ACK (else at the next request)
};

class SimCancel : public SimTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(SimCancel, TerminateAckFromTheHostCancels) {
    const CancelCase c = GetParam();
    UseImage(THREE_PACKETS);
    StartWith({});
    ConnectThroughHeader();
    for (int k = 0; k < c.nAfterPackets; ++k) {
        host->Send(mini.Packet(static_cast<std::uint32_t>(k)));
        Expect(CMD_DATA_ACK);
        if (c.bInsteadOfAck && k + 1 == c.nAfterPackets) break;
        host->Send(CMD_DATA_TRANSFER_ACK);
        Expect(CMD_DATA_REQ);
    }
    host->Send(CMD_TERMINATE_ACK);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::CancelledByHost) << sim.Transcript();
    const auto r = sim.Result(1);
    EXPECT_EQ(r->counters.nPacketsAccepted, static_cast<std::uint32_t>(c.nAfterPackets));
    EXPECT_FALSE(r->bVerified);
    // The next call is a fresh session.
    host->Send(CMD_CONNECT_REQ);
    Expect(CMD_CONNECT_ACK);
    EXPECT_EQ(sim.Current().nSession, 2);
}

INSTANTIATE_TEST_SUITE_P(Cancel, SimCancel,
                         ::testing::Values(CancelCase{"AtTheFirstDataRequest", 0, false},
                                           CancelCase{"InsteadOfTheDataAck", 1, true},
                                           CancelCase{"AtALaterDataRequest", 2, false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SimTest, CancelInTheConnectPhaseAndWhileSaving) {
    SimOptions o;
    o.nConnectAfter = 5;
    o.nSaveDelayMs = 300;
    StartWith(o);
    host->Send(CMD_CONNECT_REQ);
    host->Send(CMD_TERMINATE_ACK);
    ASSERT_EQ(sim.WaitFinished(WAIT, 1), SimOutcome::CancelledByHost);

    o.nConnectAfter = 1;
    sim.SetOptions(o);
    UseImage(10);
    ConnectThroughHeader();
    host->Send(mini.Packet(0));
    Expect(CMD_DATA_ACK);
    host->Send(CMD_DATA_TRANSFER_ACK);
    host->Send(CMD_TERMINATE_ACK);  // the user gives up while the receiver saves
    ASSERT_EQ(sim.WaitFinished(WAIT, 2), SimOutcome::CancelledByHost);
    EXPECT_EQ(host->Read(400ms), -1) << "no terminate request after the cancel";
    EXPECT_TRUE(sim.Result(2)->bVerified) << "the image was whole when the host cancelled";
}

TEST_F(SimTest, SavingDelayIsSilenceBeforeTheTerminateRequest) {
    UseImage(10);
    SimOptions o;
    o.nSaveDelayMs = 150;
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    std::int64_t lastAck = -1, terminate = -1;
    for (const auto& e : sim.Log()) {
        if (e.kind != SimLogEntry::Code) continue;
        if (e.dir == SimDir::HostToIrd && e.code == CMD_DATA_TRANSFER_ACK) lastAck = e.nTimeUs;
        if (e.dir == SimDir::IrdToHost && e.code == CMD_TERMINATE_REQ) terminate = e.nTimeUs;
    }
    ASSERT_GE(lastAck, 0);
    ASSERT_GE(terminate, 0);
    EXPECT_GE(terminate - lastAck, 150'000);
}

TEST_F(SimTest, LogTimesNeverGoBack) {
    UseImage(3000);
    StartWith({});
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    const auto log = sim.Log();
    ASSERT_GT(log.size(), 20u);
    for (size_t i = 1; i < log.size(); ++i) EXPECT_GE(log[i].nTimeUs, log[i - 1].nTimeUs);
}

TEST_F(SimTest, SilentAfterPacketsStopsAnswering) {
    UseImage(THREE_PACKETS);
    SimOptions o;
    o.nSilentAfter = 1;
    StartWith(o);
    mini.Play(*host, 400ms);
    EXPECT_FALSE(mini.bEnded);
    EXPECT_EQ(mini.received, "E2 E3 E4 E7 E8");
    EXPECT_EQ(sim.WaitFinished(10ms), SimOutcome::Timeout);
    host->Send(CMD_TERMINATE_ACK);
    EXPECT_EQ(sim.WaitFinished(WAIT), SimOutcome::CancelledByHost);
}

TEST_F(SimTest, SilentAfterTheFinalPacketNeverTerminates) {
    UseImage(1500);
    SimOptions o;
    o.nSilentAfter = 2;
    StartWith(o);
    mini.Play(*host, 300ms);
    EXPECT_EQ(mini.received, "E2 E3 E4 E7 E8 E7 E8");
    EXPECT_TRUE(sim.Current().bVerified) << "the image arrived; only the answer is missing";
}

TEST_F(SimTest, GoingAwayHangsUpTheLine) {
    UseImage(THREE_PACKETS);
    SimOptions o;
    o.nGoAwayAfter = 1;
    StartWith(o);
    ConnectThroughHeader();
    host->Send(mini.Packet(0));
    Expect(CMD_DATA_ACK);
    host->Send(CMD_DATA_TRANSFER_ACK);
    EXPECT_TRUE(host->HungUp(2s));
    EXPECT_EQ(sim.WaitFinished(WAIT), SimOutcome::WentAway);
    EXPECT_EQ(sim.Result(1)->counters.nPacketsAccepted, 1u);
}

TEST_F(SimTest, HookRepliesOutOfTurn) {
    UseImage(THREE_PACKETS);
    SimOptions o;
    // The hook runs on the simulator's thread and may outlive this body: it owns what it fills.
    auto events = std::make_shared<std::vector<SimHostEvent>>();
    o.hook = [events](const SimHostEvent& e) -> std::optional<Bytes> {
        events->push_back(e);
        // Packet 1 is answered with a terminate request instead of its ACK.
        if (e.kind == SimLogEntry::Packet && e.nIndex == 1) return Bytes{CMD_TERMINATE_REQ};
        return std::nullopt;
    };
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::EarlyTerminate) << sim.Transcript();
    EXPECT_EQ(mini.received, "E2 E3 E4 E7 E8 E7 EB");
    const auto r = sim.Result(1);
    EXPECT_EQ(r->counters.nPacketsAccepted, 1u);
    sim.Stop();  // no hook runs while the events are read
    const std::vector<SimHostEvent>& seen = *events;
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen[0].kind, SimLogEntry::Code);
    EXPECT_EQ(seen[0].code, CMD_CONNECT_REQ);
    EXPECT_EQ(seen[0].reply, Bytes{CMD_CONNECT_ACK});
    // The header's place depends on how often the host called before the answer came.
    const auto header = std::find_if(seen.begin(), seen.end(), [](const SimHostEvent& e) {
        return e.kind == SimLogEntry::Header;
    });
    ASSERT_NE(header, seen.end());
    EXPECT_EQ(header->reply, Bytes{CMD_HEADER_ACK});
}

TEST_F(SimTest, HookCanSwallowAReplyAndAcceptABadPacket) {
    UseImage(1500);
    mini.faults[0] = Fault::Checksum;
    SimOptions o;
    o.hook = [](const SimHostEvent& e) -> std::optional<Bytes> {
        if (e.kind == SimLogEntry::Packet && !e.bOk) return Bytes{CMD_DATA_ACK};
        return std::nullopt;
    };
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    const auto r = sim.Result(1);
    EXPECT_FALSE(r->bVerified) << "an acknowledged bad packet spoils the image";
    EXPECT_EQ(r->strVerify, "a packet that failed its checks was acknowledged");
}

TEST_F(SimTest, HostCallingAgainMidSessionStartsANewOne) {
    UseImage(THREE_PACKETS);
    StartWith({});
    ConnectThroughHeader();
    host->Send(CMD_CONNECT_REQ);  // restarted host, not a packet
    host->Send(CMD_CONNECT_REQ);
    Expect(CMD_CONNECT_ACK);
    EXPECT_EQ(sim.WaitFinished(WAIT, 1), SimOutcome::HostRestarted);
    mini.faults.clear();
    host->Send(CMD_CONNECT_RE_ACK);
    Expect(CMD_HEADER_REQ);
    EXPECT_EQ(sim.Current().nSession, 2);
}

TEST_F(SimTest, IncompletePacketIsRefusedAfterTheFrameTimeout) {
    UseImage(1500);
    SimOptions o;
    o.nFrameTimeoutMs = 100;
    StartWith(o);
    ConnectThroughHeader();
    Bytes part = mini.Packet(0);
    part.resize(500);
    host->Send(part);
    Expect(CMD_DATA_NACK);
    host->Send(CMD_DATA_TRANSFER_ACK);
    Expect(CMD_DATA_REQ);
    host->Send(mini.Packet(0));
    Expect(CMD_DATA_ACK);
}

TEST_F(SimTest, ServesSessionAfterSession) {
    StartWith({});
    for (int n = 1; n <= 3; ++n) {
        CMiniHost h;
        h.data = CTestImages::Pattern(1000u * static_cast<std::uint32_t>(n), n);
        h.header =
            CTestImages::Header(MAGIC_IRD_UPGRADE, static_cast<std::uint32_t>(h.data.size()));
        h.Play(*host);
        ASSERT_EQ(sim.WaitFinished(WAIT, n), SimOutcome::Success);
        EXPECT_EQ(sim.Result(n)->image, ImageOf(h.header, h.data));
    }
    EXPECT_EQ(sim.SessionsFinished(), 3);
    EXPECT_EQ(sim.Result(2)->nSession, 2);
}

TEST_F(SimTest, PacedLineTakesItsTime) {
    UseImage(1021);  // two packets: 2048 + 64 + a few code bytes at 11,520 bytes/s
    SimOptions o;
    o.nBaud = 115200;
    StartWith(o);
    const auto t0 = std::chrono::steady_clock::now();
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::microseconds((2 * 1024 + 64) * 1'000'000LL / 11520));
    // A packet cannot be acknowledged before its last byte could have arrived.
    std::int64_t request = -1;
    for (const auto& e : sim.Log()) {
        if (e.kind == SimLogEntry::Code && e.dir == SimDir::IrdToHost && e.code == CMD_DATA_REQ)
            request = e.nTimeUs;
        if (e.kind == SimLogEntry::Packet) {
            ASSERT_GE(request, 0);
            EXPECT_GE(e.nTimeUs - request, 1024 * 1'000'000LL / 11520 - 1000);
        }
    }
    EXPECT_TRUE(sim.Result(1)->bVerified);
}

TEST(SimLink, LinkPointsAtTheSlaveAndGoesWithTheSimulator) {
    CTestImages dir;
    const std::string link = dir.Dir() + "/ttyIRD";
    {
        CIrdSimulator sim;
        ASSERT_EQ(sim.Open(link), 1) << sim.LastError();
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(sim.SlavePath(), target);
        EXPECT_EQ(sim.SlavePath().rfind("/dev/pts/", 0), 0u);
    }
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

TEST(SimLink, ARegularFileIsNotReplaced) {
    CTestImages dir;
    const std::string path = dir.WriteRaw("precious", {1, 2, 3});
    CIrdSimulator sim;
    EXPECT_EQ(sim.Open(path), 0);
    EXPECT_FALSE(sim.LastError().empty());
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(SimLink, RunServesOnTheCallingThreadUntilAskedToStop) {
    CIrdSimulator sim;
    ASSERT_EQ(sim.Open(), 1);
    std::thread server([&] { sim.Run(); });
    CRawHost host(sim.SlavePath());
    host.Send(CMD_CONNECT_REQ);
    EXPECT_EQ(host.Read(), CMD_CONNECT_ACK);
    sim.RequestStop();
    server.join();  // returns: the loop saw the request
    host.Send(CMD_CONNECT_RE_ACK);
    EXPECT_EQ(host.Read(100ms), -1) << "nobody answers after the stop";
    EXPECT_EQ(sim.Transcript(), "hE1 rE2");
}

TEST(SimLink, SlaveIsRawAndTheMasterSeesNoHangUpBetweenOpens) {
    CIrdSimulator sim;
    ASSERT_EQ(sim.Start(), 1);
    {
        CRawHost first(sim.SlavePath());
        first.Send(CMD_CONNECT_REQ);
        EXPECT_EQ(first.Read(), CMD_CONNECT_ACK);
    }
    // Reopened after a close, as the sender does at each transfer: the session goes on.
    CRawHost second(sim.SlavePath());
    second.Send(CMD_CONNECT_RE_ACK);
    EXPECT_EQ(second.Read(), CMD_HEADER_REQ);
    EXPECT_EQ(sim.Transcript(), "hE1 rE2 hEF rE3");
}

}  // namespace

// ---- a line that is less than clean --------------------------------------------------------

struct RandomRun {
    std::string transcript;
    SimSessionResult result;
};

RandomRun PlayRandom(const SimOptions& options, std::uint32_t size) {
    CIrdSimulator sim;
    sim.SetOptions(options);
    RandomRun run;
    if (sim.Start() != 1) return run;
    CRawHost host(sim.SlavePath());
    CMiniHost mini;
    mini.data = CTestImages::Pattern(size);
    mini.header = CTestImages::Header(MAGIC_IRD_UPGRADE, size);
    mini.Play(host, 20s, [&] { return sim.SessionsFinished() >= 1; });
    if (sim.WaitFinished(WAIT) == SimOutcome::Timeout) return run;
    run.transcript = sim.Transcript();
    run.result = *sim.Result(1);
    EXPECT_EQ(run.result.image, ImageOf(mini.header, mini.data));
    return run;
}

TEST(SimRandom, TheSameSeedGivesTheSameRefusalsAndNoise) {
    SimOptions o;
    o.dNackRate = 0.25;
    o.dReplyNoiseRate = 0.25;
    o.nSeed = 99;
    const RandomRun a = PlayRandom(o, 20 * DATA_PAYLOAD_SIZE);
    const RandomRun b = PlayRandom(o, 20 * DATA_PAYLOAD_SIZE);
    o.nSeed = 100;
    const RandomRun c = PlayRandom(o, 20 * DATA_PAYLOAD_SIZE);
    ASSERT_FALSE(a.transcript.empty());
    EXPECT_EQ(a.transcript, b.transcript);
    EXPECT_NE(a.transcript, c.transcript);
    EXPECT_GT(a.result.counters.nRandomNacks, 0u);
    EXPECT_EQ(a.result.counters.nNacks, a.result.counters.nRandomNacks);
    EXPECT_GT(a.result.counters.nNoiseBytes, 0u);
    EXPECT_TRUE(a.result.bVerified) << a.result.strVerify;
    EXPECT_EQ(a.result.counters.nPacketsAccepted, 21u);
}

TEST(SimRandom, NoiseBytesAreNeverCodesTheHostKnows) {
    SimOptions o;
    o.dReplyNoiseRate = 1.0;
    const RandomRun run = PlayRandom(o, 3000);
    ASSERT_TRUE(run.result.bVerified);
    EXPECT_EQ(run.result.counters.nNoiseBytes, 10u) << "one before each of the 10 replies";
    // Every other reply byte is noise; masked with 0x20 it must be no receiver code.
    const std::set<int> codes = {0xE2, 0xE3, 0xE4, 0xE5, 0xE7, 0xE8, 0xE9, 0xEB, 0xEC};
    std::stringstream in(run.transcript);
    bool noiseNext = true;
    for (std::string token; in >> token;) {
        if (token[0] != 'r') continue;
        const int b = std::stoi(token.substr(1), nullptr, 16);
        if (noiseNext)
            EXPECT_EQ(codes.count(b | 0x20), 0u) << token;
        else
            EXPECT_EQ(codes.count(b), 1u) << token;
        noiseNext = !noiseNext;
    }
}

TEST(SimRandom, ALossyLineStillDeliversTheImage) {
    SimOptions o;
    o.dDropRate = 0.0003;  // per byte: about one packet in three loses one
    o.nSeed = 5;
    o.nFrameTimeoutMs = 60;
    o.nRepeatAfterMs = 60;
    const RandomRun run = PlayRandom(o, 20 * DATA_PAYLOAD_SIZE);
    ASSERT_FALSE(run.transcript.empty()) << "the session did not end";
    EXPECT_GT(run.result.counters.nDropped, 0u);
    EXPECT_TRUE(run.result.bVerified) << run.result.strVerify;
    EXPECT_GT(run.result.counters.nNacks, 0u) << "a packet short of a byte is refused";
}

TEST_F(SimTest, AQuietHostHearsTheReplyAgainAFewTimes) {
    UseImage(1500);
    SimOptions o;
    o.nRepeatAfterMs = 30;
    StartWith(o);
    ConnectThroughHeader();
    host->Send(mini.Packet(0));
    Expect(CMD_DATA_ACK);
    // The transfer ACK is lost: the receiver says its ACK again, five times at most.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(host->Read(500ms), CMD_DATA_ACK) << "repeat " << i;
    EXPECT_EQ(host->Read(150ms), -1);
    host->Send(CMD_DATA_TRANSFER_ACK);
    Expect(CMD_DATA_REQ);
    const auto now = sim.Current();
    EXPECT_EQ(now.counters.nRepeats, 5u);
    EXPECT_EQ(now.counters.nPacketsAccepted, 1u) << "a repeat stores nothing twice";
    host->Send(mini.Packet(1));
    Expect(CMD_DATA_ACK);
    host->Send(CMD_DATA_TRANSFER_ACK);
    Expect(CMD_TERMINATE_REQ);
    host->Send(CMD_TERMINATE_ACK);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    EXPECT_TRUE(sim.Result(1)->bVerified);
}

// ---- the quorvel-ird-sim tool ---------------------------------------------------------------

#include <sys/wait.h>

namespace {

struct ToolRun {
    int status = -1;
    std::string output;
};

struct HostAt {
    std::string link;
    CMiniHost* pMini;
};

// Starts the tool with args, plays one session as the host against each link at once, and
// collects what it printed and how it exited.
ToolRun RunTool(std::vector<std::string> args, const std::vector<HostAt>& hosts) {
    ToolRun run;
    int out[2];
    if (pipe(out) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        static std::string exe = QUORVEL_IRD_SIM;
        argv.push_back(exe.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    auto readSome = [&](std::chrono::milliseconds timeout) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) return false;
        run.output.append(buf, static_cast<size_t>(n));
        return true;
    };
    // Every receiver has said where it listens before any is started.
    auto listening = [&] {
        size_t n = 0;
        for (size_t at = run.output.find("listening"); at != std::string::npos;
             at = run.output.find("listening", at + 1))
            ++n;
        return n;
    };
    while (listening() < hosts.size() && readSome(WAIT)) {
    }
    std::vector<std::thread> players;
    for (const auto& h : hosts) {
        players.emplace_back([h] {
            CRawHost host(h.link);
            if (host.Ok()) h.pMini->Play(host);
        });
    }
    for (auto& t : players) t.join();
    while (readSome(WAIT)) {
    }
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

struct ToolCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* line;  // a line the tool must print
};

class SimTool : public ::testing::TestWithParam<ToolCase> {};

TEST_P(SimTool, RunsOneSessionAndReportsIt) {
    const ToolCase c = GetParam();
    CTestImages dir;
    const std::string link = dir.Dir() + "/ird";
    const std::string out = dir.Dir() + "/received.auc";
    CMiniHost mini;
    mini.data = CTestImages::Pattern(THREE_PACKETS);
    mini.header = CTestImages::Header(MAGIC_IRD_UPGRADE, THREE_PACKETS);
    std::vector<std::string> args = {"--once", "--baud", "0", "--link", link, "--out", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = RunTool(args, {{link, &mini}});
    EXPECT_EQ(run.output.rfind("Receiver listening on /dev/pts/", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
    EXPECT_EQ(run.status, c.status) << run.output;
    std::ifstream in(out, std::ios::binary);
    const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, ImageOf(mini.header, mini.data));
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link goes when the tool ends";
}

INSTANTIATE_TEST_SUITE_P(
    Tool, SimTool,
    ::testing::Values(
        ToolCase{"Verified", {}, 0, "Image verified: 2542 bytes, 3 packets, checksum ok\n"},
        ToolCase{"Nacks",
                 {"--nack", "0,2", "--header-nack", "1"},
                 0,
                 "3 accepted, 2 NACKs sent (0 random), 1 header NACKs"},
        ToolCase{"FailTerminate", {"--fail-terminate"}, 1, "Session 1: Failed terminate\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SimToolCount, ServesSeveralReceiversAtOnce) {
    CTestImages dir;
    const std::string link = dir.Dir() + "/ird";
    const std::string out = dir.Dir() + "/got";
    CMiniHost first, second;
    first.data = CTestImages::Pattern(THREE_PACKETS, 1);
    first.header = CTestImages::Header(MAGIC_IRD_UPGRADE, THREE_PACKETS);
    second.data = CTestImages::Pattern(1500, 2);
    second.header = CTestImages::Header(MAGIC_BOOT_UPGRADE, 1500);
    const ToolRun run =
        RunTool({"--once", "--baud", "0", "--count", "2", "--link", link, "--out", out},
                {{link + "0", &first}, {link + "1", &second}});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[0] Image verified: 2542 bytes, 3 packets, checksum ok"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("[1] Image verified: 1500 bytes, 2 packets, checksum ok"),
              std::string::npos)
        << run.output;
    const Bytes image1 = ImageOf(second.header, second.data);
    EXPECT_NE(run.output.find("[1] Summary: 1 sessions, 1 verified, 2 packets, 0 NACKs, 1500 bytes "
                              "verified, last image SHA-256 " +
                              CSha256::Hex(image1.data(), image1.size())),
              std::string::npos)
        << run.output;
    for (int k = 0; k < 2; ++k) {
        std::ifstream in(out + std::to_string(k), std::ios::binary);
        const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const CMiniHost& m = k == 0 ? first : second;
        EXPECT_EQ(written, ImageOf(m.header, m.data)) << "receiver " << k;
    }
}

// The lines of a run that depend only on the seed and the host's bytes.
std::string NackLines(const std::string& output) {
    std::string lines;
    std::stringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.find("packets received") != std::string::npos ||
            line.find("Random seed") != std::string::npos)
            lines += line + "\n";
    return lines;
}

TEST(SimToolSeed, ASeedReplaysTheSameRefusals) {
    CTestImages dir;
    const std::string link = dir.Dir() + "/ird";
    auto runWith = [&](const std::string& seed) {
        CMiniHost mini;
        mini.data = CTestImages::Pattern(30 * DATA_PAYLOAD_SIZE);
        mini.header = CTestImages::Header(MAGIC_IRD_UPGRADE, 30 * DATA_PAYLOAD_SIZE);
        const ToolRun run =
            RunTool({"--once", "--baud", "0", "--link", link, "--nack-rate", "0.3", "--seed", seed},
                    {{link, &mini}});
        EXPECT_EQ(run.status, 0) << run.output;
        return run.output;
    };
    const std::string a = runWith("4242");
    const std::string b = runWith("4242");
    const std::string c = runWith("77");
    EXPECT_NE(a.find("Random seed 4242 (replay with --seed 4242)"), std::string::npos) << a;
    EXPECT_EQ(NackLines(a), NackLines(b));
    EXPECT_NE(NackLines(a).substr(NackLines(a).find('\n')),
              NackLines(c).substr(NackLines(c).find('\n')))
        << "another seed, other refusals";
    EXPECT_EQ(a.find(" 0 NACKs sent"), std::string::npos)
        << "a rate of 0.3 over 31 packets refuses some";
}

TEST(SimToolSeed, AnUnseededRunPrintsItsSeed) {
    CTestImages dir;
    const std::string link = dir.Dir() + "/ird";
    CMiniHost mini;
    mini.data = CTestImages::Pattern(100);
    mini.header = CTestImages::Header(MAGIC_IRD_UPGRADE, 100);
    const ToolRun run =
        RunTool({"--once", "--baud", "0", "--link", link, "--noise-rate", "0.5"}, {{link, &mini}});
    EXPECT_EQ(run.status, 0) << run.output;
    const size_t at = run.output.find("Random seed ");
    ASSERT_NE(at, std::string::npos) << run.output;
    const std::string seed = run.output.substr(at + 12, run.output.find(' ', at + 12) - at - 12);
    EXPECT_NE(run.output.find("(replay with --seed " + seed + ")"), std::string::npos);
    EXPECT_NE(run.output.find("Random seed was " + seed), std::string::npos);
}

TEST(SimToolArgs, RefusesABadNackList) {
    const std::string cmd = std::string(QUORVEL_IRD_SIM) + " --once --nack 1,x 2>/dev/null";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
