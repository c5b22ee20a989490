// The retry limit reached by real silence: 1501 read timeouts of the link, about 80 seconds;
// and the saving wait, whose silence is counted in longer steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sim_transfer.h"
#include "transfer/control_ids.h"
#include "transfer/transfer_outcome.h"

using namespace std::chrono_literals;

namespace {

class Silence : public ::testing::Test, public CSimTransfer<> {};
class Saving : public ::testing::Test, public CSimTransfer<> {};

TEST_F(Silence, ReceiverThatStopsAnsweringEndsTheTransferAtTheRetryLimit) {
    SimOptions options;
    // The second packet is never acknowledged: the host waits in "Waiting data ACK".
    options.hook = [](const SimHostEvent& e) -> std::optional<std::vector<std::uint8_t>> {
        if (e.kind == SimLogEntry::Packet && e.nIndex == 1) return std::vector<std::uint8_t>{};
        return std::nullopt;
    };
    ASSERT_TRUE(Prepare(3000, options));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(engine.StartTransfer(), 1);
    ASSERT_TRUE(owner.WaitForFinishes(1, 240s));
    // The clock stops before the outcome's box: the result is complete once the engine is idle.
    ASSERT_TRUE(engine.WaitIdle(10s));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::printf("retry limit reached after %lld s\n", static_cast<long long>(seconds.count()));

    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"IRD No response: Retry download."});
    EXPECT_EQ(owner.LastText(IDC_RETRY), "1501");
    // The 1501 passes waited for the acknowledgement; then the field says why the transfer ended.
    const auto status = owner.Texts(IDC_LAST_STATUS);
    ASSERT_GE(status.size(), 1502u);
    EXPECT_EQ(status.back(), "IRD No response: Retry download.");
    for (size_t i = status.size() - 1502; i < status.size() - 1; ++i)
        ASSERT_EQ(status[i], "Waiting data ACK") << "pass " << i;
    // Each of the 1501 waits lasted a full read timeout (50 polls of 1 ms at the least).
    EXPECT_GE(seconds.count(), 75);
}

// The receiver writes its flash for 150 s after the final packet's answer: the saving wait
// gives it 20 minutes, so the transfer ends as the receiver says.
TEST_F(Saving, ReceiverSaving150SecondsEndsInSuccess) {
    SimOptions options;
    options.nSaveDelayMs = 150000;
    ASSERT_TRUE(Begin(3000, options));
    ASSERT_TRUE(engine.WaitIdle(280s));
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"Download end successfully."});
    EXPECT_EQ(engine.LastResult().outcome, TransferOutcome::Success);
    EXPECT_EQ(sim.WaitFinished(5s), SimOutcome::Success);
    // One failed step per 16 read windows (800 ms) of silence: about 187 of them, far from the limit.
    std::uint32_t most = 0;
    for (const auto& t : owner.Texts(IDC_RETRY))
        most = std::max<std::uint32_t>(most, static_cast<std::uint32_t>(std::stoul(t)));
    std::printf("saving 150 s: %u failed steps at most\n", most);
    EXPECT_GT(most, 100u);
    EXPECT_LT(most, 200u);
}

// A receiver that saves for longer than the budget ends at the retry limit, as before: its
// message, 1501 in IDC_RETRY and nothing written. The budget is shortened to 1501 read
// windows here (one a step, not 16); its production size is the bounds test's.
TEST_F(Saving, ReceiverSavingLongerThanTheBudgetEndsAtTheRetryLimit) {
    SimOptions options;
    options.nSaveDelayMs = 200000;
    TransferBounds bounds;
    bounds.nSavingStepWindows = 1;
    ASSERT_TRUE(Begin(3000, options, bounds));
    ASSERT_TRUE(engine.WaitIdle(240s));
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"IRD No response: Retry download."});
    EXPECT_EQ(owner.LastText(IDC_RETRY), "1501");
    EXPECT_EQ(engine.LastResult().outcome, TransferOutcome::NoResponse);
    // The 1501 passes waited for the terminate request; then the field says why it ended.
    const auto status = owner.Texts(IDC_LAST_STATUS);
    ASSERT_GE(status.size(), 1502u);
    EXPECT_EQ(status.back(), "IRD No response: Retry download.");
    for (size_t i = status.size() - 1502; i < status.size() - 1; ++i)
        ASSERT_EQ(status[i], "Waiting terminate request") << "pass " << i;
    const std::string transcript = sim.Transcript();
    EXPECT_EQ(transcript.substr(transcript.size() - 3), "hEA") << "nothing after the answer";
}

}  // namespace
