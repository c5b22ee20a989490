// The engine as a Windows program: its worker on the C++ threads of the Windows runtime, its
// image file and its link on Win32, against the receiver the wine tests put at the far end of
// QUORVEL_ENGINE_PORT. QUORVEL_ENGINE_IMAGE names the image (a Windows path). The receiver's
// side (what arrived, the last byte) is checked by the test that runs this program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "recording_owner.h"
#include "transfer/control_ids.h"
#include "transfer/downloader.h"

using namespace std::chrono_literals;

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        owner.strPort = Env("QUORVEL_ENGINE_PORT");
        owner.strFilePath = Env("QUORVEL_ENGINE_IMAGE");
        if (owner.strPort.empty() || owner.strFilePath.empty())
            GTEST_SKIP() << "QUORVEL_ENGINE_PORT and QUORVEL_ENGINE_IMAGE name no receiver";
        ASSERT_EQ(engine.Init(&owner, owner.strPort.c_str()), 1);
        ASSERT_EQ(engine.Port().State(), CComPort::HandleState::Open) << owner.strPort;
    }

    // Declared first, so that the engine (and its worker) goes before the owner it reports to.
    CRecordingOwner owner;
    CDownloader engine;
};

TEST_F(Engine, WholeTransfer) {
    ASSERT_EQ(engine.StartTransfer(), 1);
    ASSERT_TRUE(owner.WaitForFinishes(1, 60s));
    ASSERT_TRUE(engine.WaitIdle(10s));
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"Download end successfully."});
    EXPECT_EQ(owner.LastText(IDC_LAST_STATUS), "Download end successfully.");
    EXPECT_FALSE(engine.HoldsImage());
    EXPECT_EQ(engine.DrainLink(), 1);
}

TEST_F(Engine, CancelInTheDataPhase) {
    ASSERT_EQ(engine.StartTransfer(), 1);
    ASSERT_TRUE(owner.WaitForText(
        IDC_PACKETS, [](const std::string& t) { return t == "2"; }, 30s));
    EXPECT_EQ(engine.Cancel(), 1);
    ASSERT_TRUE(engine.WaitIdle(10s));
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"Download cancelled."});
    EXPECT_FALSE(engine.HoldsImage());
    EXPECT_EQ(engine.DrainLink(), 1);
}

}  // namespace
