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
