// quorvel-send as a user runs it: the real program, its exit status and what it prints, with the
// project's receiver simulator on a pseudo-terminal as the far end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "child_process.h"
#include "cli/console_reporter.h"
#include "flat_json.h"
#include "output_lines.h"
#include "pty_pair.h"
#include "refusal_cases.h"
#include "sender_checks.h"
#include "sender_fixture.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/upgrade_image.h"

using namespace std::chrono_literals;

namespace {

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

class SendTest : public CSenderTest {};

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
    ExpectSaidOnce(out, c.outcome, c.mustPrint);
    // Nothing is said twice: the engine repeats its texts every pass, the sender does not.
    std::map<std::string, int> seen;
    for (const std::string& line : Lines(out)) EXPECT_EQ(++seen[line], 1) << "repeated: " << line;
    EXPECT_EQ(child.Err(), "");

    if (c.simOutcome) {
        EXPECT_EQ(sim.WaitFinished(5s), *c.simOutcome) << sim.Transcript(true);
    }
    if (c.simOutcome == SimOutcome::Success) ExpectReceiverHolds(sim, data);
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
                   AnswerPacketsWithUnrecognisedBytes,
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

// A link and its target are one line: named together they are a usage error before any port
// is opened, not two transfers on one line.
TEST_F(SendTest, ALinkAndItsTargetAreOnePortNamedTwice) {
    CPtyPair pty;
    ASSERT_TRUE(pty.Ok());
    const std::string link = images.Dir() + "/usb-adapter-if00";
    ASSERT_EQ(symlink(pty.SlavePath().c_str(), link.c_str()), 0);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(100));
    EXPECT_EQ(Run({"--port", link + "," + pty.SlavePath(), file}), 64) << child.Err();
    EXPECT_NE(child.Err().find(link + " and " + pty.SlavePath() + " are the same port"),
              std::string::npos)
        << child.Err();
    EXPECT_TRUE(pty.ReceiveAll().empty()) << "a byte reached the line";
    // Two different lines are still two ports.
    CPtyPair other;
    ASSERT_TRUE(other.Ok());
    EXPECT_NE(Run({"--port", link + "," + other.SlavePath(), "--wait", "0.5", file}), 64)
        << child.Err();
    unlink(link.c_str());
}

// --- wrong usage --------------------------------------------------------------------------

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int nExit;
    const char* expect;                 // in standard output or error
    std::vector<std::string> env = {};  // NAME=VALUE for the run
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class Usage : public SendTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, ExitStatusAndText) {
    const UsageCase& c = GetParam();
    // The first of a name wins: the case's own, then none from the test's environment.
    std::vector<std::string> env = c.env;
    env.push_back("QUORVEL_PORT=");
    ASSERT_TRUE(child.Start(QUORVEL_SEND_PATH, c.args, CChildProcess::Output::Pipe, env));
    EXPECT_EQ(child.Wait(RUN_TIMEOUT), c.nExit);
    EXPECT_NE((child.Out() + child.Err()).find(c.expect), std::string::npos)
        << child.Out() << child.Err();
}

INSTANTIATE_TEST_SUITE_P(
    Send, Usage,
    ::testing::Values(
        UsageCase{"no_file", {}, 64, "FILE is required"},
        UsageCase{"unknown_option", {"--bogus", "x.auc"}, 64, "--bogus"},
        UsageCase{"port_without_name", {"x.auc", "--port"}, 64, "--port"},
        UsageCase{"two_files", {"a.auc", "b.auc"}, 64, "b.auc"},
        UsageCase{"wait_not_positive", {"--wait", "0", "x.auc"}, 64, "--wait"},
        UsageCase{"help", {"--help"}, 0, "Usage: quorvel-send"},
        // No port is implied: COM1 is often the machine's console.
        UsageCase{"no_port", {"x.auc"}, 64, "--list-ports"},
        UsageCase{"empty_port", {"--port", "", "x.auc"}, 64, "an empty port name"},
        UsageCase{"empty_environment_port",
                  {"x.auc"},
                  64,
                  "an empty port name",
                  {"QUORVEL_PORT=/dev/pts/90,"}},
        UsageCase{"port_twice",
                  {"-p", "/dev/pts/90", "-p", "/dev/pts/90", "x.auc"},
                  64,
                  "/dev/pts/90 is named twice"},
        UsageCase{"com_name_and_its_device",
                  {"--port", "COM2,/dev/ttyS1", "x.auc"},
                  64,
                  "COM2 and /dev/ttyS1 are the same port, named twice"},
        // Two nodes of one device, neither a link of the other.
        UsageCase{"two_nodes_of_one_device",
                  {"--port", "/dev/ptmx,/dev/pts/ptmx", "x.auc"},
                  64,
                  "/dev/ptmx and /dev/pts/ptmx are the same port"},
        UsageCase{"quiet_and_json",
                  {"--quiet", "--json", "-p", "p", "x.auc"},
                  64,
                  "--quiet excludes --json"},
        UsageCase{"info_and_a_file", {"--info", "a.auc", "b.auc"}, 64, "excludes"},
        UsageCase{"value_that_is_an_option",
                  {"--trace-file", "--json", "-p", "p", "x.auc"},
                  64,
                  "the value --json is an option"},
        UsageCase{
            "wait_zero", {"--wait", "0", "-p", "p", "x.auc"}, 64, "a positive number of seconds"},
        UsageCase{"wait_not_a_number",
                  {"--wait", "abc", "-p", "p", "x.auc"},
                  64,
                  "a positive number of seconds"},
        UsageCase{"timeout_negative", {"--timeout", "-3", "-p", "p", "x.auc"}, 64, "--timeout"},
        UsageCase{"version", {"--version"}, 0, "quorvel-send " QUORVEL_VERSION_TEXT "\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// --help: every option's text starts in one column (CLI11's "Excludes:" notes pushed theirs
// out), which option excludes which is said in the text, and every exit status is listed.
TEST_F(SendTest, HelpKeepsItsColumnsAndListsEveryExitStatus) {
    ASSERT_TRUE(child.Start(QUORVEL_SEND_PATH, {"--help"}));
    ASSERT_EQ(child.Wait(RUN_TIMEOUT), 0);
    const std::string help = child.Out();
    EXPECT_EQ(help.find("Excludes"), std::string::npos) << help;
    EXPECT_NE(help.find("(not with --json)"), std::string::npos) << help;
    std::set<size_t> columns;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  -", 0) != 0) continue;
        const size_t gap = line.find("  ", 2);
        ASSERT_NE(gap, std::string::npos) << line;
        columns.insert(line.find_first_not_of(' ', gap));
    }
    EXPECT_EQ(columns.size(), 1u) << help;
    for (const char* status : {"0 ", "1 ", "2 ", "3 ", "4 ", "5 ", "6 ", "64 ", "70 "})
        EXPECT_NE(help.find(std::string(status)), std::string::npos) << status;
    EXPECT_NE(help.find("70 an output (the report, --log, --trace-file) could not be written"),
              std::string::npos);
    EXPECT_NE(help.find("the sender could not start its worker thread"), std::string::npos);
}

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
    ExpectLastHostCode(sim, CMD_TERMINATE_ACK);
    if (c.bInDataPhase) {
        EXPECT_LT(sim.Current().counters.nPacketsAccepted, 98u);
    }
}

INSTANTIATE_TEST_SUITE_P(Send, Cancels,
                         ::testing::Values(CancelCase{"sigint_data_phase", SIGINT, true},
                                           CancelCase{"sigterm_data_phase", SIGTERM, true},
                                           CancelCase{"sighup_data_phase", SIGHUP, true},
                                           CancelCase{"sighup_calling", SIGHUP, false},
                                           CancelCase{"sigint_calling", SIGINT, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- abnormal ends ---------------------------------------------------------------------------

int CountSent(const CIrdSimulator& sim, std::uint8_t code) {
    int n = 0;
    for (const SimLogEntry& e : sim.Log())
        n += e.dir == SimDir::HostToIrd && e.kind == SimLogEntry::Code && e.code == code;
    return n;
}

// The exclusive mark belongs to the terminal, not to the sender's descriptor: one left behind
// keeps every other user out for as long as anyone (here the receiver) holds the line open.
bool LeftExclusive(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return true;  // as a user, an exclusive line does not even open
    int exclusive = 0;
    const bool bSet = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    close(fd);
    return bSet;
}

// `quorvel-send ... | head -1`: a reader that goes away ends the printing, not the transfer.
TEST_F(SendTest, ClosedOutputOnlyStopsPrinting) {
    CIrdSimulator sim;
    SimOptions options;
    options.bOnce = true;
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1) << sim.LastError();
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(8000));
    ASSERT_TRUE(child.Start(QUORVEL_SEND_PATH, {"--port", sim.SlavePath(), file},
                            CChildProcess::Output::Closed));
    EXPECT_EQ(child.Wait(RUN_TIMEOUT), 0) << child.Err();
    EXPECT_EQ(sim.WaitFinished(5s), SimOutcome::Success) << sim.Transcript(true);
    ASSERT_TRUE(sim.Result());
    EXPECT_TRUE(sim.Result()->bVerified) << sim.Result()->strVerify;
}

// A user who will not wait for the cancel to drain presses Ctrl-C again: the receiver still
// hears the terminate byte exactly once, and the line is not left exclusive.
TEST_F(SendTest, SecondSignalStillTerminatesOnceAndReleasesThePort) {
    CIrdSimulator sim;
    SimOptions options;
    options.bOnce = true;
    options.nBaud = 115200;
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1) << sim.LastError();
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(100000));
    ASSERT_TRUE(child.Start(QUORVEL_SEND_PATH, {"--port", sim.SlavePath(), file}));
    ASSERT_TRUE(WaitPackets(&sim, 3)) << child.Out();
    // Two different signals, so that the second is not merged into the first while pending
    // (which of them is taken first is the system's choice); the second ends the program.
    child.Signal(SIGTERM);
    child.Signal(SIGINT);
    const int status = child.Wait(RUN_TIMEOUT);
    EXPECT_TRUE(status == 128 + SIGINT || status == 128 + SIGTERM)
        << status << child.Out() << child.Err();
    EXPECT_EQ(sim.WaitFinished(5s), SimOutcome::CancelledByHost) << sim.Transcript(true);
    EXPECT_EQ(CountSent(sim, CMD_TERMINATE_ACK), 1) << sim.Transcript(true);
    EXPECT_FALSE(LeftExclusive(sim.SlavePath()));
}

// Output nobody reads (a stalled pipe, a terminal on hold) must not hold the transfer back:
// 1200 packets, then a receiver that only sends noise, still take the sender to its retry
// limit, and the port is released, while not one line has been read yet. Progress is certainly
// dropped only when it is more than the pipe, the reporter's queue AND the batch its writer took
// just before the pipe filled hold together: a writer that runs late takes up to a whole queue
// at once. About 8 events a packet and 3000 for the noise make some 12000.
TEST_F(SendTest, UnreadOutputDoesNotHoldTheTransferBack) {
    constexpr std::uint32_t NOISE_AT = 1200;
    CIrdSimulator sim;
    SimOptions options;
    options.bOnce = true;
    options.hook = [](const SimHostEvent& e) -> std::optional<std::vector<std::uint8_t>> {
        if (e.kind != SimLogEntry::Packet || e.nIndex != NOISE_AT) return std::nullopt;
        return std::vector<std::uint8_t>(1600, 0x41);
    };
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1) << sim.LastError();
    const std::string file =
        images.WriteImage("image.auc", CTestImages::Pattern((NOISE_AT + 100) * DATA_PAYLOAD_SIZE));
    ASSERT_TRUE(child.Start(QUORVEL_SEND_PATH, {"--json", "--port", sim.SlavePath(), file},
                            CChildProcess::Output::Held));

    // The sender holds an advisory lock on the line while it uses it.
    bool bReleased = false;
    for (int i = 0; i < 600 && !bReleased; ++i) {
        std::this_thread::sleep_for(50ms);
        const int fd = open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) continue;
        bReleased = sim.Current().counters.nPackets > NOISE_AT && flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
    }
    EXPECT_TRUE(bReleased) << "the port is still held while the output waits to be read";

    child.ReadOutput();
    EXPECT_EQ(child.Wait(RUN_TIMEOUT), 2) << child.Err();
    const std::vector<std::string> lines = Lines(child.Out());
    ASSERT_FALSE(lines.empty());
    const std::optional<FlatJsonObject> outcome = ParseFlatJson(lines.back());
    ASSERT_TRUE(outcome && outcome->count("events_dropped")) << lines.back();
    // The premise, whatever the scheduling: 64 KiB of pipe and stdio's buffer hold at most a
    // few hundred lines of 100 bytes or more.
    const std::uint64_t nEvents =
        lines.size() + static_cast<std::uint64_t>(outcome->at("events_dropped").number);
    ASSERT_GT(nEvents, 2 * CConsoleReporter::QUEUE_CAPACITY + (64 + 8) * 1024 / 100);
    // Progress was dropped, the message and the outcome were not.
    int nDroppedSaid = 0;
    for (const std::string& line : lines) nDroppedSaid += Contains(line, "\"event\":\"dropped\"");
    EXPECT_EQ(nDroppedSaid, 1) << "said once";
    EXPECT_TRUE(Contains(lines.back(), "\"events_dropped\":")) << lines.back();
    EXPECT_FALSE(Contains(lines.back(), "\"events_dropped\":0")) << lines.back();
    EXPECT_TRUE(Contains(child.Out(), "\"text\":\"IRD No response: Retry download.\""));
    EXPECT_TRUE(Contains(lines.back(), "\"event\":\"outcome\"")) << lines.back();
    EXPECT_TRUE(Contains(lines.back(), "\"exit_status\":2")) << lines.back();
}

}  // namespace

// --- the figures of one transfer agree with each other and with its outcome ---------------

// The receiver takes the header without CMD_HEADER_ACK, asking for the data at once: the
// header counts as this transfer's, its three packets as acknowledged, and every figure says so.
TEST_F(SendTest, HeaderAnsweredWithDataRequestIsAWholeTransferInEveryFigure) {
    SimOptions options;
    options.bHeaderAckAsDataReq = true;
    const std::vector<std::uint8_t> data = CTestImages::Pattern(2500);
    const std::string file = images.WriteImage("image.auc", data);

    CIrdSimulator* plain = AddSim(options);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(Run({"--port", plain->SlavePath(), file}), 0) << child.Out() << child.Err();
    EXPECT_TRUE(HasLineStarting(child.Out(), "Download end successfully.")) << child.Out();
    EXPECT_TRUE(HasLineStarting(child.Out(), "Sent 100%: 3 of 3 packets")) << child.Out();
    EXPECT_TRUE(HasLineStarting(child.Out(), "Packets: 3 of 3 acknowledged")) << child.Out();
    ExpectReceiverHolds(*plain, data);

    CIrdSimulator* json = AddSim(options);
    ASSERT_NE(json, nullptr);
    CChildProcess second;
    ASSERT_TRUE(second.Start(QUORVEL_SEND_PATH, {"--json", "--port", json->SlavePath(), file},
                             CChildProcess::Output::Pipe, {}));
    EXPECT_EQ(second.Wait(RUN_TIMEOUT), 0) << second.Out();
    std::optional<FlatJsonObject> outcome;
    for (const std::string& line : Lines(second.Out())) {
        const auto object = ParseFlatJson(line);
        if (object && object->count("event") && object->at("event").text == "outcome")
            outcome = object;
    }
    ASSERT_TRUE(outcome) << second.Out();
    EXPECT_TRUE(outcome->at("complete").flag);
    EXPECT_EQ(outcome->at("packets_acked").number, 3);
    EXPECT_EQ(outcome->at("packets_sent").number, 3);
    EXPECT_EQ(outcome->at("packets").number, 3);
    EXPECT_EQ(outcome->at("bytes_acked").number, 2500);
}
