// Adapters that vanish and come back: the far end of the line closed while the engine is idle,
// while it calls a receiver and in the middle of the data. The engine must not spin on the dead
// line, must say it hung up, and must send a whole image once the line is back under its name.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "recording_owner.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/control_ids.h"
#include "transfer/downloader.h"
#include "transfer/messages.h"

using namespace std::chrono_literals;

namespace {

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

enum class Phase { Idle, Calling, Data };

struct VanishCase {
    const char* name;
    Phase phase;
};

void PrintTo(const VanishCase& c, std::ostream* os) {
    *os << c.name;
}

class Adapter : public ::testing::Test {
protected:
    // The port's name stays; what it points at is the adapter that is plugged in now.
    void Plug(CIrdSimulator& sim) {
        unlink(m_port.c_str());
        ASSERT_EQ(symlink(sim.SlavePath().c_str(), m_port.c_str()), 0);
    }

    CTestImages m_images;
    const std::string m_port = m_images.Dir() + "/adapter";
};

class Vanishing : public Adapter, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(Vanishing, NoSpinAndAWholeImageOnceTheLineIsBack) {
    const VanishCase& c = GetParam();
    const std::vector<std::uint8_t> data = CTestImages::Pattern(8 * 1021 + 17);
    auto first = std::make_unique<CIrdSimulator>();
    SimOptions options;
    options.bOnce = true;
    options.bNeverAnswer = c.phase == Phase::Calling;
    if (c.phase == Phase::Data) options.nGoAwayAfter = 3;
    first->SetOptions(options);
    ASSERT_EQ(first->Start(), 1);
    Plug(*first);

    CRecordingOwner owner(CRecordingOwner::Serving::OwnThread);
    owner.strPort = m_port;
    owner.strFilePath = m_images.WriteImage("image.auc", data);
    CDownloader engine;
    ASSERT_EQ(engine.Init(&owner, m_port.c_str()), 1);

    if (c.phase != Phase::Idle) {
        ASSERT_EQ(engine.StartTransfer(), 1);
        if (c.phase == Phase::Calling) {
            ASSERT_TRUE(owner.WaitForText(
                IDC_LAST_STATUS,
                [](const std::string& t) { return t == "Sending connect request"; }, 5s));
        }
    }
    // The adapter goes: its end of the line closes under the engine.
    first.reset();
    if (c.phase != Phase::Idle) {
        for (int i = 0; i < 500 && !engine.LinkHungUp(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(engine.LinkHungUp()) << "the engine never noticed the line went";
        ASSERT_FALSE(engine.IsIdle()) << "a vanished line ends a transfer only at the retry limit";

        // Still calling or waiting on a dead line: each wait lasts its window, it does not spin.
        const double cpuBefore = ProcessCpuSeconds();
        std::this_thread::sleep_for(500ms);
        const double cpu = ProcessCpuSeconds() - cpuBefore;
        EXPECT_LT(cpu, 0.1) << cpu * 1000 << " ms of CPU in 500 ms on a dead line";

        ASSERT_EQ(engine.Stop(), 1);
        EXPECT_TRUE(engine.LastResult().bHungUp);
    }

    // The adapter is back under the same name: the next transfer sends the whole image.
    CIrdSimulator second;
    SimOptions again;
    again.bOnce = true;
    second.SetOptions(again);
    ASSERT_EQ(second.Start(), 1);
    Plug(second);
    owner.Clear();
    ASSERT_EQ(engine.StartTransfer(), 1);
    ASSERT_TRUE(owner.WaitForFinishes(1, 30s));
    ASSERT_TRUE(engine.WaitIdle(10s));
    EXPECT_EQ(engine.LastResult().outcome, TransferOutcome::Success);
    EXPECT_FALSE(engine.LastResult().bHungUp) << "the new line forgets the old one's hang-up";
    ASSERT_EQ(second.WaitFinished(5s), SimOutcome::Success);
    const auto result = second.Result();
    ASSERT_TRUE(result);
    std::vector<std::uint8_t> expected = CTestImages::Header(MAGIC_IRD_UPGRADE, data.size());
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(result->image, expected);
}

INSTANTIATE_TEST_SUITE_P(Phases, Vanishing,
                         ::testing::Values(VanishCase{"WhileIdle", Phase::Idle},
                                           VanishCase{"WhileCalling", Phase::Calling},
                                           VanishCase{"MidData", Phase::Data}),
                         [](const auto& p) { return std::string(p.param.name); });

// An adapter pulled mid-data: the far end closes and the node goes with it. Once it has been
// gone for 5 s the transfer ends with that reason, in the status and a box, not 75 s later as
// a receiver that does not answer. A node back within the 5 s lets the transfer go on.
struct UnplugCase {
    const char* name;
    bool bBackAtOnce;  // a new adapter appears under the name a moment later
};

void PrintTo(const UnplugCase& c, std::ostream* os) {
    *os << c.name;
}

class Unplugged : public Adapter, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(Unplugged, GoneForFiveSecondsEndsTheTransferWithThatReason) {
    auto first = std::make_unique<CIrdSimulator>();
    SimOptions options;
    options.bOnce = true;
    options.nGoAwayAfter = 3;
    first->SetOptions(options);
    ASSERT_EQ(first->Start(), 1);
    Plug(*first);

    CRecordingOwner owner(CRecordingOwner::Serving::OwnThread);
    owner.strPort = m_port;
    owner.strFilePath = m_images.WriteImage("image.auc", CTestImages::Pattern(20 * 1021));
    CDownloader engine;
    ASSERT_EQ(engine.Init(&owner, m_port.c_str()), 1);
    ASSERT_EQ(engine.StartTransfer(), 1);
    for (int i = 0; i < 500 && !engine.LinkHungUp(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(engine.LinkHungUp());
    first.reset();  // its node goes with it
    const auto gone = std::chrono::steady_clock::now();

    CIrdSimulator second;
    if (GetParam().bBackAtOnce) {
        ASSERT_EQ(second.Start(), 1);
        Plug(second);
        // Beyond the 5 s: the transfer still runs, on to the retry limit as before.
        EXPECT_FALSE(engine.WaitIdle(7s)) << "ended although the port came back";
        ASSERT_EQ(engine.Stop(), 1);
        EXPECT_NE(engine.LastResult().outcome, TransferOutcome::PortGone);
        return;
    }
    unlink(m_port.c_str());
    ASSERT_TRUE(owner.WaitForFinishes(1, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 10s) << "ended only at the retry limit";
    ASSERT_TRUE(engine.WaitIdle(5s));
    const TransferResult result = engine.LastResult();
    EXPECT_EQ(result.outcome, TransferOutcome::PortGone);
    EXPECT_EQ(result.strMessage, MSG_PORT_GONE);
    EXPECT_TRUE(result.bHungUp);
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{MSG_PORT_GONE});
    EXPECT_EQ(owner.LastText(IDC_LAST_STATUS), MSG_PORT_GONE);
}

INSTANTIATE_TEST_SUITE_P(Adapters, Unplugged,
                         ::testing::Values(UnplugCase{"NeverBack", false},
                                           UnplugCase{"BackAtOnce", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
