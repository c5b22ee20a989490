// A port keeps the settings of the last program that used it. Hardware flow control left on
// by that program must not reach this system's line: the engine sets its own, whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include "recording_owner.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/downloader.h"

using namespace std::chrono_literals;

TEST(InheritedSettings, LineLeftWithHardwareFlowControlStillTakesAWholeImage) {
    CIrdSimulator sim;
    SimOptions options;
    options.bOnce = true;
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1);
    // The last program: CTS/RTS flow control and a cooked line.
    const int last = open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(last, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(last, &tio), 0);
    tio.c_cflag |= CRTSCTS;
    tio.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(last, TCSANOW, &tio), 0);

    CTestImages images;
    CRecordingOwner owner;
    owner.strPort = sim.SlavePath();
    const std::vector<std::uint8_t> data = CTestImages::Pattern(5 * 1021 + 3);
    owner.strFilePath = images.WriteImage("image.auc", data);
    CDownloader engine;
    ASSERT_EQ(engine.Init(&owner, sim.SlavePath().c_str()), 1);
    termios during{};
    ASSERT_EQ(tcgetattr(last, &during), 0);
    EXPECT_EQ(during.c_cflag & CRTSCTS, 0u) << "the inherited flow control was kept";
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    close(last);

    ASSERT_EQ(engine.StartTransfer(), 1);
    ASSERT_TRUE(owner.WaitForFinishes(1, 60s));
    ASSERT_TRUE(engine.WaitIdle(10s));  // the clock stops before the outcome is recorded
    EXPECT_EQ(engine.LastResult().outcome, TransferOutcome::Success);
    ASSERT_EQ(sim.WaitFinished(5s), SimOutcome::Success);
    const auto result = sim.Result();
    ASSERT_TRUE(result);
    std::vector<std::uint8_t> expected = CTestImages::Header(MAGIC_IRD_UPGRADE, data.size());
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(result->image, expected);
}
