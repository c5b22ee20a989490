// A receiver that goes quiet in the middle of the data, by restarting (a power cycle) or by
// simply no longer answering: the engine ends at its retry limit (1501 read timeouts, about 80
// seconds) with no success and nothing left running.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "recording_owner.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/downloader.h"
#include "transfer/transfer_outcome.h"

using namespace std::chrono_literals;

namespace {

struct QuietCase {
    const char* name;
    std::function<void(SimOptions&)> quiet;
    SimOutcome receiver;  // how the receiver's session ended, Running when it did not
};

class QuietReceiver : public ::testing::TestWithParam<QuietCase> {};

TEST_P(QuietReceiver, EndsAtTheRetryLimitWithNoSuccess) {
    const QuietCase c = GetParam();
    CIrdSimulator sim;
    SimOptions o;
    c.quiet(o);
    sim.SetOptions(o);
    ASSERT_EQ(sim.Start(), 1);
    CTestImages images;
    CRecordingOwner owner;
    owner.strPort = sim.SlavePath();
    owner.strFilePath = images.WriteImage("image.auc", CTestImages::Pattern(10 * 1021 - 100));
    CDownloader engine;
    ASSERT_EQ(engine.Init(&owner, sim.SlavePath().c_str()), 1);
    ASSERT_EQ(engine.StartTransfer(), 1);
    ASSERT_TRUE(engine.WaitIdle(240s));
    const TransferResult r = engine.LastResult();
    EXPECT_EQ(r.outcome, TransferOutcome::NoResponse);
    EXPECT_EQ(r.nPacketsAcked, 4u) << "the ACKs before the receiver went quiet";
    EXPECT_EQ(r.nPacketCount, 10u);
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"IRD No response: Retry download."});
    sim.Stop();
    if (c.receiver == SimOutcome::Running) {
        EXPECT_EQ(sim.SessionsFinished(), 0);
        EXPECT_FALSE(sim.Current().bVerified);
    } else {
        ASSERT_EQ(sim.WaitFinished(1s), c.receiver);
        EXPECT_EQ(sim.Result(1)->counters.nPacketsAccepted, 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Quiet, QuietReceiver,
    ::testing::Values(QuietCase{"Restarts", [](SimOptions& o) { o.nRestartAfter = 4; },
                                SimOutcome::Restarted},
                      QuietCase{"StopsAnswering", [](SimOptions& o) { o.nSilentAfter = 4; },
                                SimOutcome::Running}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
