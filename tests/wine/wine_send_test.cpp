// quorvel-send.exe under Wine, against the project's receiver simulator on a pseudo-terminal
// that a scratch prefix maps to a COM name: the Windows link, image file and console handling
// as a technician's PC runs them, over the same line as the Linux tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "child_process.h"
#include "output_lines.h"
#include "sender_checks.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"
#include "wine_prefix.h"

using namespace std::chrono_literals;

namespace {

// Wine's start-up is part of every run; on a loaded 2-core machine it can take seconds.
constexpr auto RUN_TIMEOUT = 90s;

class WineSend : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        if (!CWinePrefix::Available(QUORVEL_SEND_EXE, reason)) GTEST_SKIP() << reason;
        ASSERT_TRUE(prefix.Create());
    }

    // Maps the simulator's line to comName and starts the prefix's server.
    void Connect(const std::string& comName) {
        ASSERT_EQ(sim.Start(), 1) << sim.LastError();
        ASSERT_TRUE(prefix.Map(comName, sim.SlavePath()));
        ASSERT_TRUE(prefix.Start());
    }

    bool Launch(const std::vector<std::string>& args) {
        return child.Start(prefix.Program(), prefix.Args(QUORVEL_SEND_EXE, args));
    }

    int Run(const std::vector<std::string>& args) {
        if (!Launch(args)) return -2;
        const int rc = child.Wait(RUN_TIMEOUT);
        // The server goes only now that the program has exited, and before the simulator (the
        // far end of the line) closes: Wine hangs a program whose pty master goes away.
        prefix.Stop();
        return rc;
    }

    // Members end in reverse order: the prefix's server before the simulator's line.
    CIrdSimulator sim;
    CWinePrefix prefix;
    CTestImages images;
    CChildProcess child;
};

// --- endings of a transfer ------------------------------------------------------------------

struct EndingCase {
    const char* name;
    const char* port;  // COM10 and above need the device namespace; COM9 does not
    std::uint32_t nSize;
    std::function<void(SimOptions&)> script;
    int nExit;
    const char* outcome;
    std::vector<std::string> mustPrint;
    bool bImageArrives;
};

void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.name;
}

class Endings : public WineSend, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(Endings, ExitStatusOutcomeAndTheReceiversCopy) {
    const EndingCase& c = GetParam();
    SimOptions options;
    options.bOnce = true;
    c.script(options);
    sim.SetOptions(options);
    Connect(c.port);
    const std::vector<std::uint8_t> data = CTestImages::Pattern(c.nSize);
    const std::string file = images.WriteImage("image.auc", data);

    EXPECT_EQ(Run({"--port", c.port, CWinePrefix::WindowsPath(file)}), c.nExit)
        << child.Out() << child.Err();
    ExpectSaidOnce(child.Out(), c.outcome, c.mustPrint);
    EXPECT_EQ(child.Err(), "");

    if (c.bImageArrives) {
        EXPECT_EQ(sim.WaitFinished(30s), SimOutcome::Success) << sim.Transcript(true);
        ExpectReceiverHolds(sim, data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wine, Endings,
    ::testing::Values(
        EndingCase{"whole_transfer_com10",
                   "COM10",
                   12000,
                   [](SimOptions&) {},
                   0,
                   "Download end successfully.",
                   {"Sendig data packet", "Sending success terminate ACK"},
                   true},
        EndingCase{"header_nack_com9",
                   "COM9",
                   3000,
                   [](SimOptions& o) { o.nHeaderNacks = 1; },
                   0,
                   "Download end successfully.",
                   {"Sending header transfer NACK", "Waiting header request"},
                   true},
        EndingCase{"data_nack_middle_and_final_com12",
                   "COM12",
                   5000,
                   [](SimOptions& o) {
                       o.nackPackets = {1, 4};
                   },
                   0,
                   "Download end successfully.",
                   {"Sending data transfer NACK", "Please wait for saving"},
                   true},
        // 1501 unrecognised bytes in a row reach the retry limit without waiting for silence.
        EndingCase{"retry_limit_through_unrecognised_bytes_com10",
                   "COM10",
                   2500,
                   AnswerPacketsWithUnrecognisedBytes,
                   2,
                   "IRD No response: Retry download.",
                   {"Received 0x61, which is no receiver code"},
                   false}),
    [](const auto& p) { return std::string(p.param.name); });

// --- Ctrl-C: Wine hands SIGINT to the console control handler -------------------------------

TEST_F(WineSend, CtrlCInTheDataPhaseSendsTheTerminateByteLastAndExitsFive) {
    SimOptions options;
    options.bOnce = true;
    options.nBaud = 115200;  // paced, so that the transfer is still running when Ctrl-C comes
    sim.SetOptions(options);
    Connect("COM10");
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(100000));

    ASSERT_TRUE(Launch({"--port", "COM10", CWinePrefix::WindowsPath(file)}));
    ASSERT_TRUE(child.WaitForOutput("Sendig data packet", 60s)) << child.Out() << child.Err();
    for (int i = 0; i < 1000 && sim.Current().counters.nPacketsAccepted < 3; ++i)
        std::this_thread::sleep_for(5ms);
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(RUN_TIMEOUT), 5) << child.Out() << child.Err();
    prefix.Stop();
    EXPECT_EQ(CountLine(child.Out(), "Download cancelled."), 1) << child.Out();
    EXPECT_EQ(child.Out().find("Download end successfully."), std::string::npos) << child.Out();

    // A packet written just before the cancel may still be crossing the paced line with the
    // terminate byte behind it: let the receiver end its session first.
    EXPECT_EQ(sim.WaitFinished(30s), SimOutcome::CancelledByHost) << sim.Transcript(true);
    ExpectLastHostCode(sim, CMD_TERMINATE_ACK);
    EXPECT_LT(sim.Current().counters.nPacketsAccepted, 98u);
}

// --- an adapter pulled mid-data ------------------------------------------------------------

// Wine gives a pty's going no error at all, so the link's seam makes the port fail as a removed
// adapter's does (ERROR_DEVICE_REMOVED on pending I/O) after the first packets. The run ends
// 5 s later with the reason and exit 4, not at the retry limit 75 s on as no response.
TEST_F(WineSend, AnAdapterPulledMidDataEndsTheRunWithExitFour) {
    SimOptions options;
    options.bOnce = true;
    sim.SetOptions(options);
    Connect("COM10");
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(30 * 1021));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.Start(
        prefix.Program(),
        prefix.Args(QUORVEL_SEND_EXE, {"--port", "COM10", CWinePrefix::WindowsPath(file)},
                    {"QUORVEL_TEST_GONE_AFTER=5000"})));
    const int rc = child.Wait(RUN_TIMEOUT);
    prefix.Stop();
    EXPECT_EQ(rc, 4) << child.Out() << child.Err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "ended at the retry limit";
    EXPECT_EQ(CountLine(child.Out(), "The port went away (the adapter was unplugged)."), 1)
        << child.Out();
    EXPECT_NE(child.Out().find("COM10 hung up"), std::string::npos) << child.Out();
    EXPECT_EQ(child.Out().find("IRD No response"), std::string::npos) << child.Out();
    EXPECT_EQ(child.Out().find("Download end successfully."), std::string::npos) << child.Out();
}

// --- one port under two names --------------------------------------------------------------

// A COM name and its device-namespace form, in another case, are one port: a usage error before
// any port opens, not two transfers on one line.
TEST_F(WineSend, OnePortUnderTwoNamesIsAUsageError) {
    Connect("COM10");
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(100));
    EXPECT_EQ(Run({"--port", "COM10,\\\\.\\com10", CWinePrefix::WindowsPath(file)}), 64)
        << child.Out() << child.Err();
    EXPECT_NE(child.Err().find("are the same port"), std::string::npos) << child.Err();
    EXPECT_EQ(sim.Current().counters.nConnectRequests, 0u) << "a byte reached the line";
}

// --- ports that cannot be opened -------------------------------------------------------------

TEST_F(WineSend, MissingPortExitsFourWithTheLinkMessageAndTheSystemsReason) {
    ASSERT_TRUE(prefix.Start());
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(100));
    EXPECT_EQ(Run({"--port", "COM11", CWinePrefix::WindowsPath(file)}), 4) << child.Err();
    EXPECT_TRUE(HasLineStarting(child.Err(), "COM11 Open Error!")) << child.Err();
    // The reason is the system's own text (FormatMessageA) for the name the link opened.
    EXPECT_NE(child.Err().find("\\\\.\\COM11: "), std::string::npos) << child.Err();
    EXPECT_NE(child.Err().find("--list-ports"), std::string::npos) << child.Err();
    EXPECT_EQ(child.Out().find("Sending connect request"), std::string::npos) << child.Out();
}

// --- the list of ports comes from the registry, and opens none ------------------------------

TEST_F(WineSend, ListPortsShowsTheMappedNamesAndOpensNoPort) {
    ASSERT_EQ(sim.Start(), 1) << sim.LastError();
    ASSERT_TRUE(prefix.Map("COM9", sim.SlavePath()));
    ASSERT_TRUE(prefix.Map("COM14", sim.SlavePath()));
    ASSERT_TRUE(prefix.Start());
    // Every open of the simulator's line shows as an event on its device node.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, sim.SlavePath().c_str(), IN_OPEN), 0);

    EXPECT_EQ(Run({"--list-ports"}), 0) << child.Err();
    const std::vector<std::string> lines = Lines(child.Out());
    auto listed = [&](const std::string& name) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(name + " ", 0) == 0; });
    };
    for (const char* name : {"COM1", "COM2", "COM3", "COM4", "COM9", "COM14"})
        EXPECT_TRUE(listed(name)) << name << "\n" << child.Out();
    // The numbers sort by value: COM9 before COM14.
    const auto at = [&](const std::string& name) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(name + " ", 0) == 0;
        });
    };
    EXPECT_LT(at("COM9"), at("COM14")) << child.Out();

    char events[4096];
    const ssize_t n = read(watch, events, sizeof events);
    EXPECT_LE(n, 0) << "something opened the simulator's line";
    close(watch);
}

// --- help -------------------------------------------------------------------------------------

// The help speaks Windows: COM names, and the port's variable set as cmd and PowerShell set it.
TEST_F(WineSend, HelpGivesWindowsExamples) {
    ASSERT_TRUE(prefix.Start());
    EXPECT_EQ(Run({"--help"}), 0) << child.Out() << child.Err();
    const std::string& help = child.Out();
    for (const char* line : {"  quorvel-send --port COM3 upgrade.auc",
                             "  set QUORVEL_PORT=COM3   (cmd), then: quorvel-send --timeout 600",
                             "  $env:QUORVEL_PORT=\"COM3\"   (PowerShell), then: quorvel-send",
                             "--port COM3,COM12 --wait 60"})
        EXPECT_NE(help.find(line), std::string::npos) << line << "\n" << help;
    // Nothing a POSIX shell alone takes, and no device of Linux.
    EXPECT_EQ(help.find("QUORVEL_PORT=COM3 quorvel-send"), std::string::npos) << help;
    EXPECT_EQ(help.find("/dev/"), std::string::npos) << help;
}

// --- names outside the code page -------------------------------------------------------------

// A path with a space and letters outside ASCII, as a technician's Windows has them. The
// arguments reach the program as the system's wide command line (Wine makes it from the UTF-8
// it is given here); the program prints and opens the name as given.
TEST_F(WineSend, AUnicodePathIsPrintedAsGivenAndOpens) {
    SimOptions options;
    options.bOnce = true;
    sim.SetOptions(options);
    Connect("COM10");
    const std::vector<std::uint8_t> data = CTestImages::Pattern(3000);
    const std::string source = images.WriteImage("image.auc", data);
    const std::string folder = prefix.Dir() + "/drive_c/Pr\u00fcf ordner";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(source, folder + "/Bild \u00e4.auc");
    const std::string windowsPath = "C:\\Pr\u00fcf ordner\\Bild \u00e4.auc";
    const std::string jsonPath = "C:\\\\Pr\u00fcf ordner\\\\Bild \u00e4.auc";
    const std::vector<std::string> env = {"LC_ALL=C.UTF-8"};

    // Plain and JSON, through --info, which reads the whole file.
    ASSERT_TRUE(
        child.Start(prefix.Program(), prefix.Args(QUORVEL_SEND_EXE, {"--info", windowsPath}, env)));
    EXPECT_EQ(child.Wait(RUN_TIMEOUT), 0) << child.Out() << child.Err();
    EXPECT_NE(child.Out().find("Image:         " + windowsPath + "\r\n"), std::string::npos)
        << child.Out();
    ASSERT_TRUE(child.Start(prefix.Program(),
                            prefix.Args(QUORVEL_SEND_EXE, {"--info", windowsPath, "--json"}, env)));
    EXPECT_EQ(child.Wait(RUN_TIMEOUT), 0) << child.Out() << child.Err();
    EXPECT_NE(child.Out().find("\"file\":\"" + jsonPath + "\""), std::string::npos) << child.Out();

    // And sent: the start record names it, and the receiver holds the image.
    ASSERT_TRUE(child.Start(
        prefix.Program(),
        prefix.Args(QUORVEL_SEND_EXE, {"--port", "COM10", "--json", windowsPath}, env)));
    const int rc = child.Wait(RUN_TIMEOUT);
    prefix.Stop();
    EXPECT_EQ(rc, 0) << child.Out() << child.Err();
    EXPECT_NE(child.Out().find("\"file\":\"" + jsonPath + "\""), std::string::npos) << child.Out();
    EXPECT_EQ(sim.WaitFinished(30s), SimOutcome::Success) << sim.Transcript(true);
    ExpectReceiverHolds(sim, data);
}

}  // namespace
