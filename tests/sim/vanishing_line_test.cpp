// An adapter that vanishes and comes back: the receiver's end of the line (the simulator and
// its pseudo-terminal) goes away while the engine calls, in the middle of the data, or while it
// is idle. The engine must not spin (its process time is measured, not the wall clock), must
// go on as the handshake says (calling, counting failed steps towards the retry limit, or
// staying idle), and a transfer on the line that came back at the same path must work.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "control_ids.h"
#include "downloader.h"
#include "ird_simulator.h"
#include "recording_owner.h"
#include "test_image.h"
#include "transfer_outcome.h"

using namespace std::chrono_literals;

namespace {

std::chrono::duration<double> ProcessTime() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The span over which the engine's use of the processor is measured, and the most it may use
// of it: a busy loop uses all of it, the link's polling a few per cent.
constexpr auto WINDOW = 3s;
constexpr double MAX_SHARE = 0.15;

enum class When { Connecting, MidData, Idle };

struct VanishCase {
    const char* name;
    When when;
};

class VanishingLine : public ::testing::TestWithParam<VanishCase> {
protected:
    std::unique_ptr<CIrdSimulator> Receiver(const SimOptions& options) {
        auto sim = std::make_unique<CIrdSimulator>();
        sim->SetOptions(options);
        EXPECT_EQ(sim->Open(link), 1) << sim->LastError();
        EXPECT_EQ(sim->Start(), 1);
        return sim;
    }

    CTestImages images;
    const std::string link = images.Dir() + "/ttyIRD";
};

TEST_P(VanishingLine, NoSpinTheHandshakeGoesOnAndTheLineThatCameBackWorks) {
    const VanishCase c = GetParam();
    const auto data = CTestImages::Pattern(10 * 1021 - 100);
    CRecordingOwner owner;
    owner.strPort = link;
    owner.strFilePath = images.WriteImage("image.auc", data);

    SimOptions first;
    if (c.when == When::Connecting) first.bNeverAnswer = true;
    if (c.when == When::MidData) first.nSilentAfter = 3;
    auto sim = Receiver(first);
    CDownloader engine;
    ASSERT_EQ(engine.Init(&owner, link.c_str()), 1);
    ASSERT_EQ(engine.StartTransfer(), 1);
    switch (c.when) {
        case When::Connecting:
            ASSERT_TRUE(owner.WaitForText(
                IDC_RETRY, [](const std::string& t) { return t == "1"; }, 5s));
            break;
        case When::MidData:
            ASSERT_TRUE(owner.WaitForText(
                IDC_PACKETS, [](const std::string& t) { return t == "3"; }, 5s));
            break;
        case When::Idle:
            ASSERT_TRUE(engine.WaitIdle(20s));
            ASSERT_EQ(engine.LastResult().outcome, TransferOutcome::Success);
            break;
    }

    sim.reset();  // the adapter is pulled: master and slave holder closed, the link removed
    const auto cpu0 = ProcessTime();
    const auto retry0 = engine.Retry();
    const bool ended = engine.WaitIdle(WINDOW);
    const double used = (ProcessTime() - cpu0).count();
    EXPECT_LT(used, MAX_SHARE * std::chrono::duration<double>(WINDOW).count())
        << "the engine spins on a line that is gone";
    if (c.when == When::Idle) {
        EXPECT_TRUE(ended);
        EXPECT_EQ(engine.LastResult().outcome, TransferOutcome::Success) << "nothing new";
    } else if (!ended && c.when == When::Connecting) {
        // Calling goes on: a receiver may yet answer, and the connect phase has no limit.
        EXPECT_LE(engine.State(), STATUS_WAIT_CONNECT_ACK);
    } else if (!ended) {
        // Waiting for the data request: failed steps only add up, towards the retry limit
        // (the silence test waits that out).
        EXPECT_GT(engine.Retry(), retry0) << "the engine stands still instead of counting";
    } else {
        EXPECT_EQ(engine.LastResult().outcome, TransferOutcome::NoResponse);
    }
    if (!engine.IsIdle()) engine.Stop();

    // The adapter comes back at the same path: the next transfer opens it afresh and works.
    auto back = Receiver({});
    owner.Clear();
    ASSERT_EQ(engine.StartTransfer(), 1);
    ASSERT_TRUE(engine.WaitIdle(20s));
    EXPECT_EQ(engine.LastResult().outcome, TransferOutcome::Success);
    ASSERT_EQ(back->WaitFinished(5s), SimOutcome::Success);
    auto image = CTestImages::Header(MAGIC_IRD_UPGRADE, static_cast<std::uint32_t>(data.size()));
    image.insert(image.end(), data.begin(), data.end());
    EXPECT_EQ(back->Result(1)->image, image);
}

INSTANTIATE_TEST_SUITE_P(When, VanishingLine,
                         ::testing::Values(VanishCase{"Connecting", When::Connecting},
                                           VanishCase{"MidData", When::MidData},
                                           VanishCase{"Idle", When::Idle}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t Spawn(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        std::vector<char*> argv;
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// A sender killed outright in the middle of the data leaves nothing that holds the port: the
// next sender opens it at once (no lock, no exclusive flag left behind) and its transfer works.
TEST(KilledSender, LeavesThePortOpenableAtOnce) {
    CTestImages images;
    const std::string link = images.Dir() + "/ttyIRD";
    const auto data = CTestImages::Pattern(40 * 1021);
    const std::string path = images.WriteImage("image.auc", data);
    CIrdSimulator sim;
    SimOptions options;
    options.nBaud = 115200;  // about four seconds on the line: time to be killed in
    sim.SetOptions(options);
    ASSERT_EQ(sim.Open(link), 1);
    ASSERT_EQ(sim.Start(), 1);

    const pid_t first = Spawn({QUORVEL_SEND, "--port", link, path});
    ASSERT_GT(first, 0);
    for (int i = 0; i < 1000 && sim.Current().counters.nPacketsAccepted < 3; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(sim.Current().counters.nPacketsAccepted, 3u) << "the transfer did not get going";
    ASSERT_EQ(kill(first, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFSIGNALED(status));

    // What the receiver was saying when the sender died is on the line before the next sender
    // opens the port (a real sender takes longer than that to start): its open purges it.
    for (size_t seen = 0; seen != sim.Log().size();) {
        seen = sim.Log().size();
        std::this_thread::sleep_for(100ms);
    }
    options.nBaud = 0;
    sim.SetOptions(options);
    const pid_t second = Spawn({QUORVEL_SEND, "--wait", "10", "--port", link, path});
    ASSERT_EQ(waitpid(second, &status, 0), second);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second sender could not use the port";
    const auto last = sim.Result(0);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->outcome, SimOutcome::Success);
    auto image = CTestImages::Header(MAGIC_IRD_UPGRADE, static_cast<std::uint32_t>(data.size()));
    image.insert(image.end(), data.begin(), data.end());
    EXPECT_EQ(last->image, image);
}

}  // namespace
