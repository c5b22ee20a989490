// quorvel-send as a user runs it: the real program, its exit status and what it prints, with the
// project's receiver simulator on a pseudo-terminal as the far end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

#include "child_process.h"
#include "ird_simulator.h"
#include "output_lines.h"
#include "pty_pair.h"
#include "refusal_cases.h"
#include "test_image.h"
#include "upgrade_image.h"

using namespace std::chrono_literals;

namespace {

constexpr auto RUN_TIMEOUT = 60s;

// The status texts of a whole transfer, in the order it prints them.
const std::vector<std::string> FULL_TRANSFER_STATUS = {
    "Sending connect request",
    "Waiting connect request ack",
    "Sending connect request re ack",
    "Waiting header request",
    "Sending header request",
    "Waiting header ACK",
    "Sending header transfer ACK",
    "Waiting data request",
    "Sendig data packet",
    "Waiting data ACK",
    "Sending data transfer ACK",
    "Please wait for saving",
    "Waiting terminate request",
    "Sending success terminate ACK",
};

class SendTest : public ::testing::Test {
protected:
    int Run(const std::vector<std::string>& args) {
        if (!child.Start(QUORVEL_SEND_PATH, args)) return -2;
        return child.Wait(RUN_TIMEOUT);
    }

    CTestImages images;
    CChildProcess child;
};

// --- every ending of a transfer against the simulator --------------------------------------

struct EndingCase {
    const char* name;
    std::uint32_t nSize;
    std::function<void(SimOptions&)> script;
    int nExit;
    const char* outcome;
    std::optional<SimOutcome> simOutcome;  // none: the receiver is left waiting
    std::vector<std::string> mustPrint;
};

void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.name;
}

class Endings : public SendTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(Endings, ExitStatusOutcomeAndEachStatusOnce) {
    const EndingCase& c = GetParam();
    CIrdSimulator sim;
    SimOptions options;
    options.bOnce = true;
    c.script(options);
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1) << sim.LastError();
    const std::vector<std::uint8_t> data = CTestImages::Pattern(c.nSize);
    const std::string file = images.WriteImage("image.auc", data);

    EXPECT_EQ(Run({"--port", sim.SlavePath(), file}), c.nExit) << child.Out() << child.Err();
    const std::string out = child.Out();
    EXPECT_EQ(CountLine(out, c.outcome), 1) << out;
    for (const std::string& text : c.mustPrint)
        EXPECT_EQ(CountLine(out, text), 1) << text << "\n" << out;
    // Nothing is said twice: the engine repeats its texts every pass, the sender does not.
    std::map<std::string, int> seen;
    for (const std::string& line : Lines(out)) EXPECT_EQ(++seen[line], 1) << "repeated: " << line;
    EXPECT_EQ(child.Err(), "");

    if (c.simOutcome) {
        EXPECT_EQ(sim.WaitFinished(5s), *c.simOutcome) << sim.Transcript(true);
    }
    if (c.simOutcome == SimOutcome::Success) {
        const auto result = sim.Result();
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->bVerified) << result->strVerify;
        std::vector<std::uint8_t> expected = CTestImages::Header(MAGIC_IRD_UPGRADE, c.nSize);
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_EQ(result->image, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Send, Endings,
    ::testing::Values(
        EndingCase{"success", 5000, [](SimOptions&) {}, 0, "Download end successfully.",
                   SimOutcome::Success, FULL_TRANSFER_STATUS},
        EndingCase{"header_nack",
                   3000,
                   [](SimOptions& o) { o.nHeaderNacks = 1; },
                   0,
                   "Download end successfully.",
                   SimOutcome::Success,
                   {"Sending header transfer NACK", "Waiting header request"}},
        EndingCase{"data_nack_middle_and_final",
                   5000,
                   [](SimOptions& o) {
                       o.nackPackets = {1, 4};
                   },
                   0,
                   "Download end successfully.",
                   SimOutcome::Success,
                   {"Sending data transfer NACK", "Please wait for saving"}},
        EndingCase{"masked_codes", 2500, [](SimOptions& o) { o.bMaskAllCodes = true; }, 0,
                   "Download end successfully.", SimOutcome::Success, FULL_TRANSFER_STATUS},
        EndingCase{"fail_terminate",
                   2500,
                   [](SimOptions& o) { o.bFailTerminate = true; },
                   1,
                   "Download Fail.",
                   SimOutcome::FailedTerminate,
                   {"Sending fail terminate ACK"}},
        EndingCase{"early_terminate",
                   5000,
                   [](SimOptions& o) { o.nEarlyTerminateAfter = 2; },
                   6,
                   "Download ended by the receiver before the image was complete (2 of 5 "
                   "packets).",
                   SimOutcome::EarlyTerminate,
                   {"Sending success terminate ACK"}},
        // 1501 unrecognised bytes in a row reach the retry limit without waiting for silence.
        EndingCase{"no_response",
                   2500,
                   [](SimOptions& o) {
                       o.hook =
                           [](const SimHostEvent& e) -> std::optional<std::vector<std::uint8_t>> {
                           if (e.kind != SimLogEntry::Packet) return std::nullopt;
                           return std::vector<std::uint8_t>(1600, 0x41);
                       };
                   },
                   2,
                   "IRD No response: Retry download.",
                   std::nullopt,
                   {"Received 0x61, which is no receiver code"}}),
    [](const auto& p) { return std::string(p.param.name); });

// --- images refused at load: nothing goes out on the line ----------------------------------

class Refusals : public SendTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, ExitThreeWithTheLoadMessage) {
    const RefusalCase& c = GetParam();
    CPtyPair pty;
    ASSERT_TRUE(pty.Ok());
    const std::string file = c.make(images);
    EXPECT_EQ(Run({"--port", pty.SlavePath(), file}), 3) << child.Out() << child.Err();
    EXPECT_TRUE(HasLineStarting(child.Err(), c.message)) << child.Err();
    EXPECT_TRUE(pty.ReceiveAll().empty());

    // --info checks an image as the transfer does, with the same message and status.
    CChildProcess info;
    ASSERT_TRUE(info.Start(QUORVEL_SEND_PATH, {"--info", file}));
    EXPECT_EQ(info.Wait(RUN_TIMEOUT), 3) << info.Out() << info.Err();
    EXPECT_TRUE(HasLineStarting(info.Err(), c.message)) << info.Err();
    EXPECT_EQ(info.Out(), "");
}

// The images every front end refuses, and one only the command line meets: a file that is not
// there (the window asks for another instead).
std::vector<RefusalCase> CommandLineRefusals() {
    std::vector<RefusalCase> cases = ImageRefusalCases();
    cases.push_back(
        {"missing_file", [](CTestImages& i) { return i.Dir() + "/none.auc"; }, MSG_OPEN_ERROR});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Send, Refusals, ::testing::ValuesIn(CommandLineRefusals()),
                         [](const auto& p) { return std::string(p.param.name); });

// --- ports that cannot be opened end the run at once ---------------------------------------

TEST_F(SendTest, MissingPortExitsFourWithTheLinkMessageAndReason) {
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(100));
    const std::string port = images.Dir() + "/no-such-port";
    EXPECT_EQ(Run({"--port", port, file}), 4);
    EXPECT_TRUE(HasLineStarting(child.Err(), port + " Open Error!")) << child.Err();
    EXPECT_NE(child.Err().find("No such file or directory"), std::string::npos) << child.Err();
    // No status at all: the dead line was never called.
    EXPECT_EQ(child.Out().find("Sending connect request"), std::string::npos) << child.Out();
}

TEST_F(SendTest, PortHeldByAnotherProgramExitsFour) {
    CPtyPair pty;
    ASSERT_TRUE(pty.Ok());
    const int holder = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(100));
    EXPECT_EQ(Run({"--port", pty.SlavePath(), file}), 4);
    EXPECT_TRUE(HasLineStarting(child.Err(), pty.SlavePath() + " Open Error!")) << child.Err();
    EXPECT_NE(child.Err().find("in use"), std::string::npos) << child.Err();
    // The advice names the holder: this test's own process.
    EXPECT_NE(child.Err().find("(pid " + std::to_string(getpid()) + ")"), std::string::npos)
        << child.Err();
    close(holder);
}

// --- wrong usage --------------------------------------------------------------------------

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int nExit;
    const char* expect;  // in standard output or error
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class Usage : public SendTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, ExitStatusAndText) {
    const UsageCase& c = GetParam();
    EXPECT_EQ(Run(c.args), c.nExit);
    EXPECT_NE((child.Out() + child.Err()).find(c.expect), std::string::npos)
        << child.Out() << child.Err();
}

INSTANTIATE_TEST_SUITE_P(
    Send, Usage,
    ::testing::Values(UsageCase{"no_file", {}, 64, "FILE is required"},
                      UsageCase{"unknown_option", {"--bogus", "x.auc"}, 64, "--bogus"},
                      UsageCase{"port_without_name", {"x.auc", "--port"}, 64, "--port"},
                      UsageCase{"two_files", {"a.auc", "b.auc"}, 64, "b.auc"},
                      UsageCase{"wait_not_positive", {"--wait", "0", "x.auc"}, 64, "--wait"},
                      UsageCase{"help", {"--help"}, 0, "Usage: quorvel-send"}),
    [](const auto& p) { return std::string(p.param.name); });

// --- a signal cancels as the window's Cancel does -----------------------------------------

struct CancelCase {
    const char* name;
    int nSignal;
    bool bInDataPhase;  // else while the receiver has not answered yet
};

void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

class Cancels : public SendTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(Cancels, ExitFiveAndTheReceiverGetsTheTerminateByte) {
    const CancelCase& c = GetParam();
    CIrdSimulator sim;
    SimOptions options;
    options.bOnce = true;
    options.nBaud = 115200;  // paced, so that the transfer is still running when the signal comes
    options.bNeverAnswer = !c.bInDataPhase;
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1) << sim.LastError();
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(100000));

    ASSERT_TRUE(child.Start(QUORVEL_SEND_PATH, {"--port", sim.SlavePath(), file}));
    if (c.bInDataPhase) {
        ASSERT_TRUE(child.WaitForOutput("Sendig data packet", 10s)) << child.Out();
        for (int i = 0; i < 1000 && sim.Current().counters.nPacketsAccepted < 3; ++i)
            std::this_thread::sleep_for(5ms);
    } else {
        ASSERT_TRUE(child.WaitForOutput("Waiting connect request ack", 10s)) << child.Out();
    }
    child.Signal(c.nSignal);
    EXPECT_EQ(child.Wait(RUN_TIMEOUT), 5) << child.Out() << child.Err();
    EXPECT_EQ(CountLine(child.Out(), "Download cancelled."), 1) << child.Out();
    EXPECT_EQ(child.Out().find("Download end successfully."), std::string::npos) << child.Out();

    // The terminate byte left the line before the sender closed it. A packet written just
    // before the cancel may still be crossing the paced line, the terminate byte behind it:
    // in the data phase let the receiver end its session first.
    if (c.bInDataPhase) {
        EXPECT_EQ(sim.WaitFinished(5s), SimOutcome::CancelledByHost) << sim.Transcript(true);
    } else {
        std::this_thread::sleep_for(50ms);
    }
    const std::vector<SimLogEntry> log = sim.Log();
    auto last = std::find_if(log.rbegin(), log.rend(), [](const SimLogEntry& e) {
        return e.dir == SimDir::HostToIrd && e.kind != SimLogEntry::Note;
    });
    ASSERT_NE(last, log.rend());
    EXPECT_EQ(last->kind, SimLogEntry::Code);
    EXPECT_EQ(last->code, CMD_TERMINATE_ACK) << sim.Transcript(true);
    if (c.bInDataPhase) {
        EXPECT_LT(sim.Current().counters.nPacketsAccepted, 98u);
    }
}

INSTANTIATE_TEST_SUITE_P(Send, Cancels,
                         ::testing::Values(CancelCase{"sigint_data_phase", SIGINT, true},
                                           CancelCase{"sigterm_data_phase", SIGTERM, true},
                                           CancelCase{"sigint_calling", SIGINT, false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
