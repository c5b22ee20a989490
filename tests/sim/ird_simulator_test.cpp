// The receiver simulator on its pseudo-terminal, driven as a host would drive it with raw
// bytes: what only the line shows (the link, the pacing, the hang-up, the hook under the
// simulator's lock, the threads) and the quorvel-ird-sim tool. What the receiver answers is
// tested on its core, in ird_model_test.cpp.
#include "sim/ird_simulator.h"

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
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_session.h"
#include "mini_host.h"
#include "test_image.h"
#include "transfer/protocol.h"
#include "transfer/sha256.h"
#include "transfer/upgrade_image.h"

using namespace std::chrono_literals;

namespace {
// Fixture for tests that run the simulator on its own thread and talk to it from the test's
// thread. The host is held by pointer because the slave device it opens has no path until the
// simulator has started, so StartWith creates it last.
class SimTest : public ::testing::Test,
                public CHostSession<CIrdSimulator, std::unique_ptr<CRawHost>> {
protected:
    // Options go in before Start, so the serving thread sees them from its first byte. SlavePath
    // is read only after Start has succeeded.
    void StartWith(SimOptions options) {
        sim.SetOptions(options);
        ASSERT_EQ(sim.Start(), 1) << sim.LastError();
        host = std::make_unique<CRawHost>(sim.SlavePath());
        ASSERT_TRUE(host->Ok());
    }
};

TEST_F(SimTest, WholeSessionReassemblesTheImage) {
    UseImage(THREE_PACKETS);
    StartWith({});
    mini.Play(*host);
    ASSERT_TRUE(mini.bEnded) << sim.Transcript();
    // Play returns when the host's side is over, while the simulator may still be handling the
    // last byte on its own thread. Waiting here lets the transcript, the result and the log settle
    // before they are read.
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    // Entries marked h come from the host and those marked r from the receiver. Each packet takes
    // four of them: rE7 asks, hPKT brings it, rE8 accepts and hEA answers. After the third round
    // rEB and hED close the session.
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
    // The terms follow the transcript: E1, EF, the 64-byte header, E6, three packets of 1024 bytes
    // each followed by one EA, and ED. That makes 3143 bytes.
    EXPECT_EQ(r->counters.nBytesIn, 1u + 1 + 64 + 1 + 3 * (1024 + 1) + 1);
    // Every reply is one byte: E2, E3 and E4, then an E7 and E8 pair for each of three packets,
    // then EB. 3 + 6 + 1 = 10.
    EXPECT_EQ(r->counters.nBytesOut, 10u);

    // The packet entries carry what crossed the line.
    std::vector<SimLogEntry> packets;
    for (const auto& e : sim.Log())
        if (e.kind == SimLogEntry::Packet) packets.push_back(e);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[2].nIndex, 2u);
    // The length counts image bytes, not the bytes on the line: 2542 = 1021 + 1021 + 500, though
    // the last packet still crosses as 1024 bytes.
    EXPECT_EQ(packets[2].nLength, 500u);
    EXPECT_EQ(packets[0].nLength, DATA_PAYLOAD_SIZE);
    Bytes p(DATA_PACKET_SIZE);
    // Packet 1 is built again from the source data, so the logged checksum is compared with one
    // that never went through the simulator.
    FillDataPacket(p.data(), mini.data.data(), THREE_PACKETS, 1, 2);
    EXPECT_EQ(packets[1].checksum, PacketChecksum(p.data()));

    CTestImages dir;
    const std::string out = dir.Dir() + "/received.auc";
    ASSERT_EQ(sim.WriteImage(out), 1);
    std::ifstream in(out, std::ios::binary);
    // The extra parentheses around the first iterator keep this a variable; without them the line
    // would declare a function.
    const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, ImageOf(mini.header, mini.data));
}

TEST_F(SimTest, GoingAwayHangsUpTheLine) {
    UseImage(THREE_PACKETS);
    SimOptions o;
    // One accepted packet is enough to make the receiver leave, so the test plays the host by hand
    // up to that packet and its acknowledgement instead of calling Play.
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
        // An empty optional leaves the simulator's own reply in force. That reply is already in
        // the event, which is why the checks below can read it from the recorded copy.
        return std::nullopt;
    };
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::EarlyTerminate) << sim.Transcript();
    // Packet 0 gets its normal E7 and E8. Packet 1 is asked for with E7 but answered by the hook's
    // EB, so no second E8 appears and the accepted count stays at 1.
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

TEST_F(SimTest, PacedLineTakesItsTime) {
    UseImage(1021);  // two packets: 2048 + 64 + a few code bytes at 11,520 bytes/s
    SimOptions o;
    o.nBaud = 115200;
    StartWith(o);
    // The clock starts after the line is open, so only the session itself counts towards the
    // minimum time.
    const auto t0 = std::chrono::steady_clock::now();
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    const auto took = std::chrono::steady_clock::now() - t0;
    // At ten bits a byte, 115200 baud carries 11,520 bytes a second. 2048 + 64 = 2112 bytes need
    // at least 183,333 microseconds. The code bytes are left out, which keeps this a lower bound.
    EXPECT_GE(took, std::chrono::microseconds((2 * 1024 + 64) * 1'000'000LL / 11520));
    // A packet cannot be acknowledged before its last byte could have arrived.
    std::int64_t request = -1;
    for (const auto& e : sim.Log()) {
        if (e.kind == SimLogEntry::Code && e.dir == SimDir::IrdToHost && e.code == CMD_DATA_REQ)
            request = e.nTimeUs;
        if (e.kind == SimLogEntry::Packet) {
            ASSERT_GE(request, 0);
            // 1024 bytes take 88,888 microseconds at this speed. One millisecond is taken off as
            // tolerance, so the gap between request and packet must be at least 87,888.
            EXPECT_GE(e.nTimeUs - request, 1024 * 1'000'000LL / 11520 - 1000);
        }
    }
    EXPECT_TRUE(sim.Result(1)->bVerified);
}

TEST(SimLink, LinkPointsAtTheSlaveAndGoesWithTheSimulator) {
    CTestImages dir;
    const std::string link = dir.Dir() + "/ttyIRD";
    {
        // The inner block ends the simulator's life before the last check, so it is the destructor
        // that has to remove the link.
        CIrdSimulator sim;
        ASSERT_EQ(sim.Open(link), 1) << sim.LastError();
        // readlink writes no terminating zero. The zeroed buffer, with one byte held back from the
        // call, keeps the target a valid C string.
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(sim.SlavePath(), target);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(sim.SlavePath().rfind("/dev/pts/", 0), 0u);
    }
    struct stat st {};
    // lstat looks at the link itself. stat would also fail on a link left dangling after the slave
    // device has gone, and would hide that it was still there.
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

TEST(SimLink, ARegularFileIsNotReplaced) {
    CTestImages dir;
    const std::string path = dir.WriteRaw("precious", {1, 2, 3});
    CIrdSimulator sim;
    EXPECT_EQ(sim.Open(path), 0);
    EXPECT_FALSE(sim.LastError().empty());
    struct stat st {};
    // The path must still be there and, because lstat does not follow links, must still be a plain
    // file and not a link put in its place.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(SimLink, RunServesOnTheCallingThreadUntilAskedToStop) {
    CIrdSimulator sim;
    ASSERT_EQ(sim.Open(), 1);
    // Run blocks its caller, so it gets a thread here and the test's own thread stays free to be
    // the host.
    std::thread server([&] { sim.Run(); });
    CRawHost host(sim.SlavePath());
    host.Send(CMD_CONNECT_REQ);
    EXPECT_EQ(host.Read(), CMD_CONNECT_ACK);
    sim.RequestStop();
    server.join();  // returns: the loop saw the request
    // The simulator object still exists, so the line is still open and the byte can be sent. Read
    // gives -1 after 100 ms of silence, and the transcript shows that the byte was never taken in.
    host.Send(CMD_CONNECT_RE_ACK);
    EXPECT_EQ(host.Read(100ms), -1) << "nobody answers after the stop";
    EXPECT_EQ(sim.Transcript(), "hE1 rE2");
}

TEST(SimLink, SlaveIsRawAndTheMasterSeesNoHangUpBetweenOpens) {
    CIrdSimulator sim;
    ASSERT_EQ(sim.Start(), 1);
    {
        // This host closes the slave at the end of the block. On Linux a master whose last slave
        // descriptor has closed reports an error on read, and the simulator must ride over that
        // without losing its place in the session.
        CRawHost first(sim.SlavePath());
        first.Send(CMD_CONNECT_REQ);
        EXPECT_EQ(first.Read(), CMD_CONNECT_ACK);
    }
    // Reopened after a close, as the sender does at each transfer: the session goes on.
    CRawHost second(sim.SlavePath());
    // EF continues the handshake that the first host began with E1. The E3 answer shows that the
    // state survived the close.
    second.Send(CMD_CONNECT_RE_ACK);
    EXPECT_EQ(second.Read(), CMD_HEADER_REQ);
    EXPECT_EQ(sim.Transcript(), "hE1 rE2 hEF rE3");
}

}  // namespace
// ---- the quorvel-ird-sim tool ---------------------------------------------------------------

#include <sys/wait.h>

namespace {

struct ToolRun {
    // Stays -1 unless the tool exits by itself, so a tool killed by a signal or never started
    // matches no expected status.
    int status = -1;
    std::string output;
};

struct HostAt {
    std::string link;
    // Borrowed, and must outlive RunTool. Each entry needs its own mini host, since every one is
    // played on a separate thread.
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
        // Only standard output goes into the pipe; what the tool writes to standard error stays
        // with the test's own.
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        // The pointers borrow from args and from the static path. Both stay in place until execv
        // replaces the process.
        std::vector<char*> argv;
        static std::string exe = QUORVEL_IRD_SIM;
        argv.push_back(exe.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // Reached only when execv fails. _exit leaves the stdio buffers and exit handlers copied
        // from the test process alone, and the caller sees status 127.
        _exit(127);
    }
    // The parent must give up its write end, or the pipe would never report end of file after the
    // tool exits and the last read would sit out the whole of WAIT.
    close(out[1]);
    // Gives false on a timeout, an error or end of file alike, so a loop around it ends in each
    // case. The timeout bounds one read, not the whole run.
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
    // The hosts open the links by name, so they may start only once the tool has announced them. A
    // tool that dies early closes the pipe, which ends this loop too.
    while (listening() < hosts.size() && readSome(WAIT)) {
    }
    std::vector<std::thread> players;
    for (const auto& h : hosts) {
        // The entry is captured by value, and each thread opens its own line. If the link cannot
        // be opened nothing is played, and the test sees it in the tool's output.
        players.emplace_back([h] {
            CRawHost host(h.link);
            if (host.Ok()) h.pMini->Play(host);
        });
    }
    for (auto& t : players) t.join();
    // What the tool printed while the hosts played has been waiting in the pipe. Reading goes on
    // to end of file, which comes when the tool exits, or until WAIT passes in silence.
    while (readSome(WAIT)) {
    }
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

// What a run of the tool stands on: a scratch folder, and the link the tool makes in it.
class ToolBench {
protected:
    CTestImages dir;
    // Must stay below dir: members are initialised in the order they are declared, and this one is
    // built from the folder's path.
    const std::string link = dir.Dir() + "/ird";
};

struct ToolCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* line;  // a line the tool must print
};

class SimTool : public ::testing::TestWithParam<ToolCase>, protected ToolBench {};

TEST_P(SimTool, RunsOneSessionAndReportsIt) {
    const ToolCase c = GetParam();
    const std::string out = dir.Dir() + "/received.auc";
    CMiniHost mini;
    mini.Use(THREE_PACKETS);
    std::vector<std::string> args = {"--once", "--baud", "0", "--link", link, "--out", out};
    // The options of the case follow the common ones, so a case need give only what sets it apart.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = RunTool(args, {{link, &mini}});
    EXPECT_EQ(run.output.rfind("Receiver listening on /dev/pts/", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
    EXPECT_EQ(run.status, c.status) << run.output;
    std::ifstream in(out, std::ios::binary);
    const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Checked in every case, also where the tool exits with 1: a failed terminate comes after all
    // the data has arrived, so the file must still be whole.
    EXPECT_EQ(written, ImageOf(mini.header, mini.data));
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link goes when the tool ends";
}

// In the Nacks case packets 0 and 2 are refused once and sent again, which gives 3 accepted and 2
// NACKs. None is random because the list names them. The row names become part of the test names,
// so they may hold only letters and digits.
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

class SimToolCount : public ::testing::Test, protected ToolBench {};

TEST_F(SimToolCount, ServesSeveralReceiversAtOnce) {
    const std::string out = dir.Dir() + "/got";
    // The two images differ in size and type, so output or files swapped between the receivers
    // would fail the checks. 1500 bytes make two packets, 1021 + 479.
    CMiniHost first, second;
    first.Use(THREE_PACKETS, MAGIC_IRD_UPGRADE, 1);
    second.Use(1500, MAGIC_BOOT_UPGRADE, 2);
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
    // The hash in the summary covers the header and the data, while the 1500 bytes beside it count
    // the data alone.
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

class SimToolSeed : public ::testing::Test, protected ToolBench {};

TEST_F(SimToolSeed, ASeedReplaysTheSameRefusals) {
    auto runWith = [&](const std::string& seed) {
        CMiniHost mini;
        // An exact multiple of the payload gets one more packet with no data in it, so 30 full
        // payloads travel as 31 packets.
        mini.Use(30 * DATA_PAYLOAD_SIZE);
        const ToolRun run =
            RunTool({"--once", "--baud", "0", "--link", link, "--nack-rate", "0.3", "--seed", seed},
                    {{link, &mini}});
        // The lambda returns a value, so it can use EXPECT but not ASSERT, which returns without
        // one.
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
    // The leading space keeps counts such as 10 from matching. The chance of no refusal in 31
    // tries at 0.3 is about 0.7 to the 31st power, under 2 in 100,000, and the fixed seed makes
    // the result repeat.
    EXPECT_EQ(a.find(" 0 NACKs sent"), std::string::npos)
        << "a rate of 0.3 over 31 packets refuses some";
}

TEST_F(SimToolSeed, AnUnseededRunPrintsItsSeed) {
    CMiniHost mini;
    mini.Use(100);
    const ToolRun run =
        RunTool({"--once", "--baud", "0", "--link", link, "--noise-rate", "0.5"}, {{link, &mini}});
    EXPECT_EQ(run.status, 0) << run.output;
    const size_t at = run.output.find("Random seed ");
    ASSERT_NE(at, std::string::npos) << run.output;
    // The searched text is 12 characters long, so the seed starts at at + 12 and runs to the next
    // space. From "Random seed 4242 (replay" this cuts the four characters 4242.
    const std::string seed = run.output.substr(at + 12, run.output.find(' ', at + 12) - at - 12);
    EXPECT_NE(run.output.find("(replay with --seed " + seed + ")"), std::string::npos);
    EXPECT_NE(run.output.find("Random seed was " + seed), std::string::npos);
}

// Runs the tool to its end with no host; its status and what it printed.
ToolRun RunAlone(const std::string& args) {
    ToolRun run;
    // Usage errors may go to either stream, so both are merged. The shell splits args at spaces,
    // so an argument that holds one would need quotes.
    const std::string cmd = std::string(QUORVEL_IRD_SIM) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return run;
    char buf[4096];
    // Reads to end of file with no timeout, so the arguments must make the tool end without a
    // host.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) run.output.append(buf, n);
    const int status = pclose(p);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

struct UsageCase {
    const char* name;
    const char* args;
    int status;
    const char* line;  // printed somewhere
};

class SimToolArgs : public ::testing::TestWithParam<UsageCase> {};

TEST_P(SimToolArgs, ExitsAsDocumented) {
    const UsageCase c = GetParam();
    const ToolRun run = RunAlone(c.args);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
}

// The bad options expect 64, and an --expect file that cannot be read expects 2.
// QUORVEL_VERSION_TEXT has to be a string literal, since it is joined to its neighbours at compile
// time.
INSTANTIATE_TEST_SUITE_P(
    Usage, SimToolArgs,
    ::testing::Values(
        UsageCase{"BadNackList", "--once --nack 1,x", 64, "--nack takes packet indexes"},
        UsageCase{"UnknownOption", "--once --bogus", 64, "bogus"},
        UsageCase{"RateOutOfRange", "--once --drop-rate 2", 64, "drop-rate"},
        UsageCase{"Version", "--version", 0, "quorvel-ird-sim " QUORVEL_VERSION_TEXT "\n"},
        UsageCase{"HelpShowsDefaults", "--help", 0, "--baud INT:NONNEGATIVE=115200"},
        UsageCase{"HelpSaysPerByte", "--help", 0, "Lose the sender's bytes, per byte"},
        UsageCase{"HelpOffersPerPacket", "--help", 0, "per packet, 0 to 1"},
        UsageCase{"HelpShowsExitStatus", "--help", 0, "3 --expect: another"},
        UsageCase{"UnreadableExpect", "--once --expect /nonexistent/image.auc", 2,
                  "cannot read /nonexistent/image.auc"}),
    [](const auto& row) { return std::string(row.param.name); });
}  // namespace

namespace {

// ---- the tool's options for trainers and scripts --------------------------------------------

struct ExpectCase {
    const char* name;
    bool bSameImage;  // --expect names the image the host sends
    int status;
    const char* line;
};

class SimToolExpect : public ::testing::TestWithParam<ExpectCase>, protected ToolBench {};

TEST_P(SimToolExpect, ExitsByWhetherExactlyThatImageArrivedAndReportsIt) {
    const ExpectCase c = GetParam();
    const std::string report = dir.Dir() + "/report.json";
    CMiniHost mini;
    mini.Use(THREE_PACKETS);
    Bytes expected = ImageOf(mini.header, mini.data);
    // One bit changes at data offset 1500, inside the second packet. Length and header stay equal,
    // so only a comparison of the content can tell the two images apart.
    if (!c.bSameImage) expected[IMAGE_HEADER_SIZE + 1500] ^= 0x01;
    const std::string expect = dir.WriteRaw("expected.auc", expected);
    const ToolRun run = RunTool({"--once", "--baud", "0", "--link", link, "--expect", expect,
                                 "--report", report, "--nack", "1"},
                                {{link, &mini}});
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;

    std::ifstream in(report);
    ASSERT_TRUE(in.good()) << "no report written";
    // With the last argument false a syntax error gives a discarded value instead of an exception,
    // and the next line turns that into a readable failure.
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "the report is not JSON";
    EXPECT_EQ(j["program"], "quorvel-ird-sim");
    EXPECT_EQ(j["version"], QUORVEL_VERSION_TEXT);
    ASSERT_EQ(j["receivers"].size(), 1u);
    const auto& r = j["receivers"][0];
    const Bytes sent = ImageOf(mini.header, mini.data);
    EXPECT_EQ(r["outcome"], "success");
    EXPECT_EQ(r["verified"], true);
    EXPECT_EQ(r["packets"], 4) << "three packets and the one refused";
    EXPECT_EQ(r["nacks_sent"], 1);
    // The NACK asked for by --nack counts under nacks_sent and not as an injected fault.
    EXPECT_EQ(r["faults_injected"], 0);
    EXPECT_EQ(r["bytes_verified"], THREE_PACKETS);
    EXPECT_EQ(r["sha256"], CSha256::Hex(sent.data(), sent.size()));
    // In the second case this is false while outcome and verified still report success: the
    // transfer was good, only the image was another one. The exit status 3 tells the two apart.
    EXPECT_EQ(r["as_expected"], c.bSameImage);
    EXPECT_EQ(r["link"], link);
}

INSTANTIATE_TEST_SUITE_P(
    Expect, SimToolExpect,
    ::testing::Values(ExpectCase{"Same", true, 0, "The expected image arrived"},
                      ExpectCase{"OneBitOff", false, 3, "Not the expected image: other bytes"}),
    [](const auto& row) { return std::string(row.param.name); });

class SimToolPowerOn : public ::testing::Test, protected ToolBench {};

TEST_F(SimToolPowerOn, CallsBeforePowerOnGoUnanswered) {
    CMiniHost mini;
    mini.Use(100);
    const ToolRun run =
        RunTool({"--once", "--baud", "0", "--link", link, "--trace", "--power-on-after", "0.4"},
                {{link, &mini}});
    EXPECT_EQ(run.status, 0) << run.output;
    // The mini host calls every 55 ms: a receiver off for 0.4 s lets several calls go by.
    const size_t answer = run.output.find("-> 0xE2");
    ASSERT_NE(answer, std::string::npos) << run.output;
    size_t calls = 0;
    // When no further call is found, find gives npos, the largest value of its type, so the
    // comparison with answer also ends the loop.
    for (size_t at = run.output.find("<- 0xE1"); at < answer;
         at = run.output.find("<- 0xE1", at + 1))
        ++calls;
    // 0.4 s at 55 ms a call leaves room for about seven calls. Asking for four allows for a host
    // that starts late.
    EXPECT_GE(calls, 4u) << run.output.substr(0, answer);
}

TEST_F(SimToolSeed, TheEnvironmentGivesTheSeedWhenNoneIsGiven) {
    CMiniHost mini;
    mini.Use(5 * DATA_PAYLOAD_SIZE);
    // The tool inherits the environment when it is forked, so the variable must be set before
    // RunTool. It is removed before the checks so that later tests in this process do not pass it
    // on.
    setenv("QUORVEL_SIM_SEED", "31337", 1);
    const ToolRun run = RunTool(
        {"--once", "--baud", "0", "--link", link, "--packet-loss-rate", "0.3"}, {{link, &mini}});
    unsetenv("QUORVEL_SIM_SEED");
    EXPECT_NE(run.output.find("Random seed 31337 (replay with --seed 31337)"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
