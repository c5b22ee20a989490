// The retry limit reached by real silence: 1501 read timeouts of the link, about 80 seconds.
#include <gtest/gtest.h>

#include "recording_owner.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/control_ids.h"
#include "transfer/downloader.h"

using namespace std::chrono_literals;

TEST(Silence, ReceiverThatStopsAnsweringEndsTheTransferAtTheRetryLimit) {
    CIrdSimulator sim;
    SimOptions options;
    options.bOnce = true;
    // The second packet is never acknowledged: the host waits in "Waiting data ACK".
    options.hook = [](const SimHostEvent& e) -> std::optional<std::vector<std::uint8_t>> {
        if (e.kind == SimLogEntry::Packet && e.nIndex == 1) return std::vector<std::uint8_t>{};
        return std::nullopt;
    };
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1);
    CTestImages images;
    CRecordingOwner owner;
    owner.strPort = sim.SlavePath();
    owner.strFilePath = images.WriteImage("image.auc", CTestImages::Pattern(3000));
    CDownloader engine;
    ASSERT_EQ(engine.Init(&owner, sim.SlavePath().c_str()), 1);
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
