// The Windows test programs (tests/windows) under Wine: the link's cases on a line made of two
// pseudo-terminals joined back to back (socat), mapped to two COM names of a scratch prefix, and
// the engine's and link's unit tests as Windows executables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "sender_checks.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"
#include "wine_prefix.h"

using namespace std::chrono_literals;

namespace {

constexpr auto RUN_TIMEOUT = 120s;

// Each test follows one order: map COM names, start the prefix's server, call RunProgram once,
// then look at the program's output and, for the engine tests, at what the simulator recorded. The
// maps come first because Map edits system.reg as a file, and RunProgram stops the server, so a
// second run would need another Start.
class WinePrograms : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        if (!CWinePrefix::Available(QUORVEL_WINDOWS_TESTS "/link_tests.exe", reason))
            GTEST_SKIP() << reason;
        ASSERT_TRUE(prefix.Create());
    }

    // Runs exe under Wine; its exit status. Prints what it said when it failed.
    int RunProgram(const std::string& exe, const std::vector<std::string>& env = {},
                   const std::vector<std::string>& args = {}) {
        // Brief mode drops the lines for passed tests but still prints failures and skips, which
        // the tests search for in Out().
        std::vector<std::string> all = {"--gtest_brief=1"};
        all.insert(all.end(), args.begin(), args.end());
        // -2 marks a program that did not start; callers expect 0, so it fails them like a bad
        // exit status.
        if (!program.Start(prefix.Program(), prefix.Args(exe, all, env))) return -2;
        const int rc = program.Wait(RUN_TIMEOUT);
        // Stopped here, not left to the destructor, so that a test can end socat or wait for the
        // simulator with no Wine process still on the line.
        prefix.Stop();
        return rc;
    }

    // Members end in reverse order: the prefix's server before the line's far ends.
    CIrdSimulator sim;
    CChildProcess line;
    CWinePrefix prefix;
    CChildProcess program;
    CTestImages scratch;
};

TEST_F(WinePrograms, LinkCasesOnALineOfTwoPtys) {
    if (access(QUORVEL_SOCAT, X_OK) != 0) GTEST_SKIP() << "no socat to join two ptys";
    const std::string a = scratch.Dir() + "/end-a";
    const std::string b = scratch.Dir() + "/end-b";
    ASSERT_TRUE(
        line.Start(QUORVEL_SOCAT, {"pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}));
    // socat makes the two links after it has started, so both are polled for, up to 500 x 10 ms =
    // 5 s.
    for (int i = 0; i < 500 && !(std::filesystem::exists(a) && std::filesystem::exists(b)); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(a) && std::filesystem::exists(b)) << line.Err();
    // Map needs the device itself, not socat's link to it; the checks below stop the test if a
    // link leads anywhere but to a pty.
    const std::string ptyA = std::filesystem::canonical(a).string();
    const std::string ptyB = std::filesystem::canonical(b).string();
    ASSERT_EQ(ptyA.rfind("/dev/pts/", 0), 0u) << ptyA;
    ASSERT_EQ(ptyB.rfind("/dev/pts/", 0), 0u) << ptyB;
    // Numbers above COM4, since Create has already given COM1 to COM4 ptys of their own.
    ASSERT_TRUE(prefix.Map("COM15", ptyA));
    ASSERT_TRUE(prefix.Map("COM16", ptyB));
    ASSERT_TRUE(prefix.Start());
    EXPECT_EQ(
        RunProgram(QUORVEL_WINDOWS_TESTS "/link_tests.exe", {"QUORVEL_LINK_PORTS=COM15,COM16"}), 0)
        << program.Out() << program.Err();
    // The one case Wine cannot show is skipped, and says so.
    EXPECT_NE(program.Out().find("Wine does not refuse a second CreateFileA"), std::string::npos)
        << program.Out();
    // Only after RunProgram has stopped the server: ending socat takes the masters of both ptys
    // away, and Wine hangs a program that loses one.
    line.Signal(SIGTERM);
    line.Wait(10s);
}

// The engine's own test program: the receiver checks what arrived.
TEST_F(WinePrograms, EngineSendsAWholeImage) {
    SimOptions options;
    options.bOnce = true;
    // One refused packet makes the engine send it again; the checks at the end want exactly one
    // NACK counted and the image still whole.
    options.nackPackets = {2};
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1) << sim.LastError();
    const std::vector<std::uint8_t> data = CTestImages::Pattern(6000);
    const std::string file = scratch.WriteImage("engine.auc", data);
    ASSERT_TRUE(prefix.Map("COM10", sim.SlavePath()));
    ASSERT_TRUE(prefix.Start());
    EXPECT_EQ(RunProgram(QUORVEL_WINDOWS_TESTS "/engine_tests.exe",
                         {"QUORVEL_ENGINE_PORT=COM10",
                          "QUORVEL_ENGINE_IMAGE=" + CWinePrefix::WindowsPath(file)},
                         {"--gtest_filter=Engine.WholeTransfer"}),
              0)
        << program.Out() << program.Err();
    // A skipped gtest case also exits 0, so the status alone would not show that the transfer ran.
    EXPECT_EQ(program.Out().find("SKIPPED"), std::string::npos) << program.Out();
    ASSERT_EQ(sim.WaitFinished(30s), SimOutcome::Success) << sim.Transcript(true);
    const auto result = sim.Result();
    ASSERT_TRUE(result);
    // The receiver keeps the header as well, so the expected image is the header for 6000 bytes
    // followed by the data.
    std::vector<std::uint8_t> expected = CTestImages::Header(MAGIC_IRD_UPGRADE, 6000);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(result->image, expected);
    EXPECT_EQ(result->counters.nNacks, 1u);
}

TEST_F(WinePrograms, EngineCancelSendsTheTerminateByteLast) {
    SimOptions options;
    options.bOnce = true;
    options.nBaud = 115200;  // paced, so that the transfer is still running at the cancel
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1) << sim.LastError();
    // At ten bits to a byte, 115200 baud carries 11520 bytes a second, so 60000 bytes need over 5
    // s.
    const std::string file = scratch.WriteImage("engine.auc", CTestImages::Pattern(60000));
    ASSERT_TRUE(prefix.Map("COM10", sim.SlavePath()));
    ASSERT_TRUE(prefix.Start());
    EXPECT_EQ(RunProgram(QUORVEL_WINDOWS_TESTS "/engine_tests.exe",
                         {"QUORVEL_ENGINE_PORT=COM10",
                          "QUORVEL_ENGINE_IMAGE=" + CWinePrefix::WindowsPath(file)},
                         {"--gtest_filter=Engine.CancelInTheDataPhase"}),
              0)
        << program.Out() << program.Err();
    EXPECT_EQ(program.Out().find("SKIPPED"), std::string::npos) << program.Out();
    // The session must end before the last code is read, as bytes may still be crossing the paced
    // line when the program exits.
    EXPECT_EQ(sim.WaitFinished(30s), SimOutcome::CancelledByHost) << sim.Transcript(true);
    ExpectLastHostCode(sim, CMD_TERMINATE_ACK);
}

struct ProgramCase {
    const char* exe;
};

// Without this gtest would show a failing parameter as the raw bytes of the struct, which is just
// a pointer.
void PrintTo(const ProgramCase& c, std::ostream* os) {
    *os << c.exe;
}

class UnitPrograms : public WinePrograms, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(UnitPrograms, PassUnderWine) {
    // No Map here: these programs get only the COM1 to COM4 that Create sets up.
    ASSERT_TRUE(prefix.Start());
    EXPECT_EQ(RunProgram(std::string(QUORVEL_WINDOWS_TESTS) + "/" + GetParam().exe), 0)
        << program.Out() << program.Err();
}

INSTANTIATE_TEST_SUITE_P(Wine, UnitPrograms,
                         ::testing::Values(ProgramCase{"serial_unit_tests.exe"},
                                           ProgramCase{"transfer_unit_tests.exe"},
                                           ProgramCase{"cli_unit_tests.exe"}),
                         [](const auto& p) {
                             // gtest allows only letters, digits and underscores in a parameter's
                             // name, so it is cut at the dot: "cli_unit_tests.exe" becomes
                             // "cli_unit_tests".
                             std::string name = p.param.exe;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
