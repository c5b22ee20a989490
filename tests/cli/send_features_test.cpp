// quorvel-send beyond one plain transfer: several ports, JSON lines, the trace, --info, --wait,
// --quiet, --list-ports, a terminal's progress line and a port that goes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "child_process.h"
#include "flat_json.h"
#include "output_lines.h"
#include "sender_fixture.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/protocol.h"
#include "transfer/sha256.h"
#include "transfer/upgrade_image.h"

using namespace std::chrono_literals;

namespace {

// Runs the sender program as a child process against simulated receivers and checks what a user or
// script would see: exit status, standard output, standard error, trace and log. A test that
// transfers adds a simulator, writes an image file, then either runs the child to its end or
// starts it and acts while it is sending. The verdict combines the child's output with the
// simulator's own record of the transfer. For the trace, both sides are reduced to the same short
// tokens so that they can be compared as lists. Parameterised fixtures derived from this one
// repeat a test over a table of cases.
class Features : public CSenderTest {};

// Declared ahead because the first-line tests call it before its definition near the end. The two
// unnamed namespaces are one and the same within a translation unit, so the declaration and the
// definition match.
std::string ReadText(const std::string& path);

// --- several receivers at once -------------------------------------------------------------

TEST_F(Features, SeveralPortsOneFailingDoesNotStopTheOthers) {
    CIrdSimulator* good = AddSim({});
    SimOptions failing;
    failing.bFailTerminate = true;
    CIrdSimulator* refusing = AddSim(failing);
    ASSERT_TRUE(good && refusing);
    const std::vector<std::uint8_t> data = CTestImages::Pattern(6000);
    const std::string file = images.WriteImage("image.auc", data);
    // Nothing is created under this name, so opening it has to fail. The run below also mixes the
    // two ways of naming ports, a repeated --port and a comma-separated list, so both are covered
    // at once.
    const std::string missing = images.Dir() + "/no-such-port";

    // The highest status wins: the missing port's 4 over the fail terminate's 1.
    EXPECT_EQ(
        Run({"--port", good->SlavePath(), "--port", refusing->SlavePath() + "," + missing, file}),
        4)
        << child.Out() << child.Err();
    EXPECT_EQ(good->WaitFinished(5s), SimOutcome::Success);
    // The result is dereferenced on the next line, so its absence has to end the test here instead
    // of crashing it.
    ASSERT_TRUE(good->Result());
    EXPECT_TRUE(good->Result()->bVerified) << good->Result()->strVerify;
    EXPECT_EQ(refusing->WaitFinished(5s), SimOutcome::FailedTerminate);

    // The summary: one row per port with its outcome and status.
    const std::string out = child.Out();
    // Patterns for the rest of a summary row: the outcome text, then the port's own status as the
    // last thing on the line. The full stop in the second is escaped because these are regular
    // expressions.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {good->SlavePath(), "Download end successfully.*  0$"},
        {refusing->SlavePath(), "Download Fail\\..*  1$"},
        {missing, "Open Error!.*  4$"},
    };
    for (const auto& [port, pattern] : rows) {
        bool found = false;
        // The port is compared as plain text at the start of the line, so nothing in a path needs
        // escaping. The added space keeps a port whose name ends in 1 from matching the row of one
        // ending in 10.
        for (const std::string& line : Lines(out))
            found = found || (line.rfind(port + " ", 0) == 0 &&
                              std::regex_search(line, std::regex(pattern)));
        EXPECT_TRUE(found) << port << "\n" << out;
    }
    EXPECT_TRUE(HasLineStarting(child.Err(), missing + " Open Error!")) << child.Err();
}

TEST_F(Features, SignalCancelsEveryPort) {
    SimOptions paced;
    // The pace keeps the transfer running long enough to be interrupted: at ten bits a byte,
    // 115200 baud carries 11520 bytes a second, so 100000 bytes need over eight seconds.
    paced.nBaud = 115200;
    CIrdSimulator* a = AddSim(paced);
    CIrdSimulator* b = AddSim(paced);
    ASSERT_TRUE(a && b);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(100000));
    ASSERT_TRUE(
        child.Start(QUORVEL_SEND_PATH, {"--port", a->SlavePath(), "--port", b->SlavePath(), file}));
    // Both receivers must already be taking packets before the signal goes out. Otherwise one port
    // could be cancelled while still connecting, which is another case than the one meant here.
    ASSERT_TRUE(WaitPackets(a, 2) && WaitPackets(b, 2)) << child.Out();
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(RUN_TIMEOUT), 5) << child.Out() << child.Err();
    EXPECT_EQ(a->WaitFinished(5s), SimOutcome::CancelledByHost) << a->Transcript(true);
    EXPECT_EQ(b->WaitFinished(5s), SimOutcome::CancelledByHost) << b->Transcript(true);
    // With several ports in one run the outcome line carries the port's name in front, so each is
    // counted by its full text, and a count of 1 also rules out a repeated message.
    EXPECT_EQ(CountLine(child.Out(), a->SlavePath() + ": Download cancelled."), 1) << child.Out();
    EXPECT_EQ(CountLine(child.Out(), b->SlavePath() + ": Download cancelled."), 1) << child.Out();
}

// --- JSON lines ---------------------------------------------------------------------------

TEST_F(Features, JsonLinesParseAndCarryThePacketCounts) {
    SimOptions options;
    // Packet numbers start at 0, so this refuses the third packet. The expectations at the end of
    // the test follow from it: six packet events for five packets.
    options.nackPackets = {2};
    CIrdSimulator* sim = AddSim(options);
    ASSERT_TRUE(sim);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(5000));
    EXPECT_EQ(Run({"--json", "--port", sim->SlavePath(), file}), 0) << child.Err();

    std::vector<FlatJsonObject> events;
    for (const std::string& line : Lines(child.Out())) {
        const auto object = ParseFlatJson(line);
        // A fatal check, since the lines below dereference the object and look up its keys; a line
        // that is not an object, or has no event, ends the test with that line shown.
        ASSERT_TRUE(object) << "not a JSON object: " << line;
        ASSERT_EQ(object->count("event"), 1u) << line;
        EXPECT_EQ(object->at("port").text, sim->SlavePath());
        events.push_back(*object);
    }
    std::vector<double> packetsSent;
    std::vector<double> indexes;
    int nOutcomes = 0;
    for (const FlatJsonObject& e : events) {
        const std::string kind = e.at("event").text;
        if (kind == "totals") {
            EXPECT_EQ(e.at("bytes").number, 5000);
            // A packet holds up to 1021 data bytes, so 5000 bytes make four full packets and a
            // fifth with the remaining 916.
            EXPECT_EQ(e.at("packets").number, 5);
            EXPECT_EQ(e.at("expected").text, "00:02");
        } else if (kind == "packet") {
            packetsSent.push_back(e.at("packets_sent").number);
            indexes.push_back(e.at("index").number);
            EXPECT_EQ(e.at("packets").number, 5);
            EXPECT_EQ(e.at("checksum").kind, FlatJsonValue::Number);
        } else if (kind == "header") {
            EXPECT_EQ(e.at("magic").number, MAGIC_IRD_UPGRADE);
            EXPECT_EQ(e.at("data_size").number, 5000);
        } else if (kind == "received") {
            // The code is the byte as it came with bit 0x20 set, so a raw 0xC7 is reported as 0xE7
            // while a raw 0xE7 stays as it is.
            EXPECT_EQ(static_cast<int>(e.at("code").number),
                      static_cast<int>(e.at("raw").number) | 0x20);
        } else if (kind == "outcome") {
            ++nOutcomes;
            EXPECT_EQ(e.at("exit_status").number, 0);
            EXPECT_EQ(e.at("text").text, "Download end successfully.");
            EXPECT_EQ(e.at("packets_sent").number, 5);
        }
    }
    EXPECT_EQ(nOutcomes, 1);
    // Packet 2 was refused once and sent again.
    EXPECT_EQ(indexes, (std::vector<double>{0, 1, 2, 2, 3, 4}));
    // The count does not grow on a resend: it reads 3 when packet 2 first goes out and 3 again
    // when it is repeated, so a progress figure built on it cannot pass the total of 5.
    EXPECT_EQ(packetsSent, (std::vector<double>{1, 2, 3, 3, 4, 5}));
    EXPECT_EQ(events.back().at("event").text, "outcome");
}

// Each port's outcome carries its own time, not that of the slowest port.
TEST_F(Features, EachPortReportsItsOwnTimeAndThroughput) {
    SimOptions fast;
    fast.nBaud = 115200;
    SimOptions slow;
    slow.nBaud = 38400;
    CIrdSimulator* a = AddSim(fast);
    CIrdSimulator* b = AddSim(slow);
    ASSERT_TRUE(a && b);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(10000));
    EXPECT_EQ(Run({"--json", "--port", a->SlavePath(), "--port", b->SlavePath(), file}), 0)
        << child.Err();
    std::map<std::string, FlatJsonObject> outcomes;
    for (const std::string& line : Lines(child.Out())) {
        const auto object = ParseFlatJson(line);
        ASSERT_TRUE(object) << line;
        // Keyed by port because the lines of the two transfers may be interleaved in the output;
        // only the outcome events are kept.
        if (object->at("event").text == "outcome") outcomes[object->at("port").text] = *object;
    }
    // Must hold before the lookups below, because operator[] on a map would quietly add an empty
    // object for a port that reported no outcome.
    ASSERT_EQ(outcomes.size(), 2u) << child.Out();
    const FlatJsonObject& quick = outcomes[a->SlavePath()];
    const FlatJsonObject& late = outcomes[b->SlavePath()];
    // The fast line has three times the baud rate, so its time should be near a third of the
    // other's and its throughput near three times. The limits of 0.7 and 2 leave room for the
    // fixed cost of connecting and for a busy machine, yet fail if both ports report the same
    // time.
    EXPECT_LT(quick.at("elapsed_s").number, 0.7 * late.at("elapsed_s").number);
    EXPECT_GT(quick.at("bytes_per_s").number, 2 * late.at("bytes_per_s").number);
    EXPECT_LT(quick.at("t_us").number, late.at("t_us").number);
}

// --- the trace ----------------------------------------------------------------------------

// A trace line as the simulator's log token, with what frames carry: "hE1", "rC7" (the byte
// as it came), "hHDR:2500" (the data size), "hPKT3:1021:fb2a" (length, checksum).
std::string TraceToken(const std::string& line) {
    // Group 1 is the direction, group 3 the code as the engine took it, and group 5 the byte as it
    // came, present only with the raw part. The patterns are static so that each is compiled once
    // and not again for every trace line.
    static const std::regex code(
        R"(\s(sent|received) +(\S.*) \(0x([0-9a-f]{2})\)( raw 0x([0-9a-f]{2}))?$)");
    // Tied to the .auc magic, so a trace of an image with another magic would leave its header
    // line unrecognised. The tests that read traces write their images without naming a magic.
    static const std::regex header(
        R"(\ssent +header 64 bytes magic 0x04212500 \(\.auc\) data size (\d+)$)");
    static const std::regex packet(
        R"(\ssent +packet (\d+) length (\d+) checksum 0x([0-9a-f]{4})$)");
    std::smatch m;
    // Only code bytes are raised to upper case; a packet's checksum stays in lower case, as
    // SimToken prints it. The cast to unsigned char is needed because toupper is undefined for
    // negative values other than EOF.
    const auto upper = [](std::string hex) {
        for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return hex;
    };
    if (std::regex_search(line, m, header)) return "hHDR:" + m[1].str();
    if (std::regex_search(line, m, packet))
        return "hPKT" + m[1].str() + ":" + m[2].str() + ":" + m[3].str();
    // A sent byte is taken from the code and a received one from its raw part, because the
    // simulator logs what it put on the line, before any masking: code 0xe7 with raw 0xc7 gives
    // rC7.
    if (std::regex_search(line, m, code))
        return m[1] == "sent" ? "h" + upper(m[3]) : "r" + upper(m[5]);
    // A line that fits no pattern is kept whole as a token, so it turns up in the failed
    // comparison instead of being dropped unnoticed.
    return "?" + line;
}

// The same from the simulator's side of the line.
std::string SimToken(const SimLogEntry& e) {
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%04x", e.checksum);
    // Lengths and checksums are added in exactly the form TraceToken builds, so a change to one
    // needs the same change in the other. A packet 2 of 458 bytes ends in :458: and four
    // lower-case hex digits on both sides.
    switch (e.kind) {
        case SimLogEntry::Header:
            return SimLogToken(e) + ":" + std::to_string(e.nLength);
        case SimLogEntry::Packet:
            return SimLogToken(e) + ":" + std::to_string(e.nLength) + ":" + checksum;
        default:
            return SimLogToken(e);
    }
}

// The tokens are for comparing in order; the text is kept for checks on the wording and for
// failure messages.
struct TraceFile {
    std::vector<std::string> tokens;
    std::string text;
};

// Tokens of every line, with the times checked to run forward.
TraceFile ReadTrace(const std::string& text) {
    TraceFile trace;
    trace.text = text;
    // Starts below zero so that a first line stamped 0 passes. Equal stamps on neighbouring lines
    // are accepted as well; only a step backwards fails.
    long long lastMicros = -1;
    for (const std::string& line : Lines(text)) {
        trace.tokens.push_back(TraceToken(line));
        // Reads the number at the start of the line and stops at the first character that is not a
        // digit. A line with no number there makes stoll throw, which fails the test.
        const long long micros = std::stoll(line);
        EXPECT_GE(micros, lastMicros) << line;
        lastMicros = micros;
    }
    return trace;
}

// Notes are left out because they are the simulator's remarks and not traffic, so the sender's
// trace has nothing to set against them.
std::vector<std::string> SimTokens(const CIrdSimulator& sim) {
    std::vector<std::string> tokens;
    for (const SimLogEntry& e : sim.Log())
        if (e.kind != SimLogEntry::Note) tokens.push_back(SimToken(e));
    return tokens;
}

// The script changes a default set of simulator options before the simulator is added, and the
// size decides how the data falls into packets.
struct TraceCase {
    const char* name;
    std::uint32_t nSize;
    std::function<void(SimOptions&)> script;
    std::vector<const char*> lines;  // parts of lines that must be in the trace
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes and not by its name.
void PrintTo(const TraceCase& c, std::ostream* os) {
    *os << c.name;
}

class Trace : public Features, public ::testing::WithParamInterface<TraceCase> {};

// The trace is what crossed the line, byte for byte as the receiver logged it.
TEST_P(Trace, ShowsWhatCrossedTheLineInOrder) {
    const TraceCase& c = GetParam();
    SimOptions options;
    c.script(options);
    CIrdSimulator* sim = AddSim(options);
    ASSERT_TRUE(sim);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(c.nSize));
    const std::string tracePath = images.Dir() + "/trace.txt";
    EXPECT_EQ(Run({"--trace-file", tracePath, "--port", sim->SlavePath(), file}), 0) << child.Err();
    // Waiting for the simulator to finish comes before its log is read, so that the last exchange
    // is in the log when the two lists are compared.
    ASSERT_EQ(sim->WaitFinished(5s), SimOutcome::Success);
    EXPECT_EQ(child.Err(), "") << "the trace went to its file";

    std::ifstream in(tracePath);
    const TraceFile trace = ReadTrace(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(trace.tokens, SimTokens(*sim));
    for (const char* line : c.lines)
        EXPECT_TRUE(Contains(trace.text, line)) << line << "\n" << trace.text;
}

// 2500 bytes give two packets of 1021 and a packet 2 of 458. 2042 bytes fill exactly two packets,
// and the data then ends with an empty packet 2, of length 0 and checksum 0.
INSTANTIATE_TEST_SUITE_P(
    Send, Trace,
    ::testing::Values(
        TraceCase{
            "Refusals",
            2500,
            [](SimOptions& o) {
                o.nConnectAfter = 3;
                o.nHeaderNacks = 1;
                o.nackPackets = {1};
            },
            {"sent     CMD_CONNECT_REQ (0xe1)", "received CMD_CONNECT_ACK (0xe2) raw 0xe2",
             "received CMD_HEADER_NACK (0xe5) raw 0xe5",
             "sent     header 64 bytes magic 0x04212500 (.auc) data size 2500",
             "received CMD_DATA_NACK (0xe9) raw 0xe9", "sent     packet 2 length 458 checksum 0x",
             "sent     CMD_TERMINATE_ACK (0xed)"}},
        // Bytes the engine reads only after the mask, and bytes that are no receiver code: each
        // shown as the engine takes it, beside the byte that came.
        TraceCase{
            "MaskedAndNoise",
            2042,
            [](SimOptions& o) {
                // Masked codes arrive with bit 0x20 clear, 0xE7 as 0xC7 and 0xEB as 0xCB, and must
                // still be obeyed. The noise goes through the same mask: 0x41 becomes 0x61, which
                // is no code, and 0xCA becomes 0xEA, which has a name but is still unrecognised
                // when it comes from the receiver.
                o.maskedCodes = {CMD_DATA_REQ, CMD_TERMINATE_REQ};
                o.prefixBefore = {{CMD_DATA_ACK, {0x41}}, {CMD_HEADER_REQ, {0xCA}}};
            },
            {"received CMD_DATA_REQ (0xe7) raw 0xc7", "received CMD_TERMINATE_REQ (0xeb) raw 0xcb",
             "received unrecognised (0x61) raw 0x41",
             "received unrecognised CMD_DATA_TRANSFER_ACK (0xea) raw 0xca",
             "sent     packet 2 length 0 checksum 0x0000"}}),
    [](const auto& p) { return std::string(p.param.name); });

// A cancel's terminate byte is written by the sender's main thread outside any step: the trace
// shows it where it crossed the line, after the last packet, and to standard error with --trace.
TEST_F(Features, TraceShowsTheCancelsTerminateByte) {
    SimOptions paced;
    paced.nBaud = 115200;
    CIrdSimulator* sim = AddSim(paced);
    ASSERT_TRUE(sim);
    const std::string file =
        images.WriteImage("image.auc", CTestImages::Pattern(20 * DATA_PAYLOAD_SIZE));
    ASSERT_TRUE(child.Start(QUORVEL_SEND_PATH, {"--trace", "--port", sim->SlavePath(), file}));
    ASSERT_TRUE(WaitPackets(sim, 2)) << child.Out();
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(RUN_TIMEOUT), 5) << child.Out() << child.Err();
    EXPECT_EQ(sim->WaitFinished(5s), SimOutcome::CancelledByHost) << sim->Transcript(true);

    const TraceFile trace = ReadTrace(child.Err());
    // Needed before back() is called on the tokens here and on the lines of the same text below.
    ASSERT_FALSE(trace.tokens.empty());
    EXPECT_EQ(trace.tokens.back(), "hED") << trace.text;
    EXPECT_TRUE(Contains(Lines(trace.text).back(), "sent     CMD_TERMINATE_ACK (0xed)"))
        << trace.text;
    // The host's side exactly as the receiver got it; of the receiver's, what the host read
    // before it stopped (a reply may still have been on its way).
    std::vector<std::string> hostTraced, hostLogged, readTraced, sentLogged;
    // The first letter of a token tells the direction. Anything that is not the host's goes to the
    // second list, so an unparsed line also lands there and spoils the comparison.
    for (const std::string& t : trace.tokens) (t[0] == 'h' ? hostTraced : readTraced).push_back(t);
    for (const std::string& t : SimTokens(*sim))
        (t[0] == 'h' ? hostLogged : sentLogged).push_back(t);
    EXPECT_EQ(hostTraced, hostLogged);
    // This form of std::equal reads as many elements from the second list as the first one has, so
    // the first must not be longer. The last check then allows one unread reply at most: of 7
    // sent, 6 or 7 may have been read.
    ASSERT_LE(readTraced.size(), sentLogged.size());
    EXPECT_TRUE(std::equal(readTraced.begin(), readTraced.end(), sentLogged.begin()));
    EXPECT_GE(readTraced.size() + 1, sentLogged.size());
}

// --- --info -------------------------------------------------------------------------------

struct InfoCase {
    const char* name;
    // The data alone, without the header that WriteImage puts before it; its size is what the data
    // size line must show.
    std::vector<std::uint8_t> data;
    std::uint32_t magic;
    const char* kind;
    const char* packets;
    const char* expected;
    const char* digest;  // empty: not checked here
};

void PrintTo(const InfoCase& c, std::ostream* os) {
    *os << c.name;
}

class Info : public Features, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(Info, DescribesAValidImage) {
    const InfoCase& c = GetParam();
    // The neutral extension is used for both kinds of image, so the kind printed has to come from
    // the magic in the header.
    const std::string file = images.WriteImage("image.bin", c.data, c.magic);
    EXPECT_EQ(Run({"--info", file}), 0) << child.Err();
    const std::string out = child.Out();
    EXPECT_TRUE(HasLineStarting(out, std::string("Kind:          ") + c.kind)) << out;
    EXPECT_TRUE(HasLineStarting(out, "Data size:     " + std::to_string(c.data.size()) + " bytes"))
        << out;
    EXPECT_TRUE(HasLineStarting(out, std::string("Packets:       ") + c.packets)) << out;
    EXPECT_TRUE(HasLineStarting(out, std::string("Expected time: ") + c.expected)) << out;
    // The first character is read without a null check, so a case with no digest must give an
    // empty string and not a null pointer. This digest covers the data only, unlike the file
    // digest below.
    if (*c.digest != '\0') {
        EXPECT_TRUE(HasLineStarting(out, std::string("SHA-256:       ") + c.digest)) << out;
    }
    // The whole file's digest: every byte of the file, the header included.
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses round the first iterator keep the line from being parsed as a function
    // declaration. Binary mode matters because the digest is over the exact bytes.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    EXPECT_TRUE(HasLineStarting(out, "File SHA-256:  " + CSha256::Hex(bytes.data(), bytes.size())))
        << out;
    // Nothing was sent anywhere: --info opens no port.
    EXPECT_FALSE(Contains(out, "Sending connect request"));
}

// The packet count is the size divided by 1021, rounded down, plus one: 0 and 3 bytes give 1, 2045
// gives 3 and 1000000 gives 980. An image without data therefore still has one packet.
INSTANTIATE_TEST_SUITE_P(
    Send, Info,
    ::testing::Values(InfoCase{"abc",
                               {'a', 'b', 'c'},
                               MAGIC_IRD_UPGRADE,
                               "IRD upgrade code file",
                               "1",
                               "00:02",
                               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                      InfoCase{"empty_boot",
                               {},
                               MAGIC_BOOT_UPGRADE,
                               "Boot upgrade code file",
                               "1",
                               "00:02",
                               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                      InfoCase{"three_packets", CTestImages::Pattern(2045), MAGIC_IRD_UPGRADE,
                               "IRD upgrade code file", "3", "00:02", ""},
                      InfoCase{"million", CTestImages::Pattern(1000000), MAGIC_BOOT_UPGRADE,
                               "Boot upgrade code file", "980", "02:01", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// --- the first line: what is being sent --------------------------------------------------

struct SendingCase {
    const char* name;
    const char* file;
    std::uint32_t magic;
    const char* kind;
    bool bWarns;  // the extension names the other kind
};

void PrintTo(const SendingCase& c, std::ostream* os) {
    *os << c.name;
}

class Sending : public Features, public ::testing::WithParamInterface<SendingCase> {};

// The plain output and the log both start with the image's name, kind, size, packets and
// digest; a name whose extension says the other kind than its magic is warned of.
TEST_P(Sending, FirstLineSaysWhatIsSent) {
    const SendingCase& c = GetParam();
    CIrdSimulator* sim = AddSim({});
    ASSERT_TRUE(sim);
    const std::string file = images.WriteImage(c.file, CTestImages::Pattern(3000), c.magic);
    const std::string log = images.Dir() + "/send.log";
    EXPECT_EQ(Run({"--log", log, "--port", sim->SlavePath(), file}), 0) << child.Err();
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    // 3000 bytes make packets of 1021, 1021 and 958. The digest is computed here from the file as
    // written, header included, and not taken from the sender.
    const std::string line = "Sending " + file + ": " + c.kind +
                             ", 3000 bytes of data in 3 packets, file SHA-256 " +
                             CSha256::Hex(bytes.data(), bytes.size());
    const std::vector<std::string> out = Lines(child.Out());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), line);
    const std::vector<std::string> logged = Lines(ReadText(log));
    ASSERT_FALSE(logged.empty());
    // A log line has a prefix that ends at the first pair of spaces; what follows must be the very
    // text printed on standard output.
    EXPECT_EQ(logged.front().substr(logged.front().find("  ") + 2), line);
    const std::string warning = std::string("Warning: ") + file + " is named ";
    // Both directions are checked, so a warning where none is due fails too. It is only a warning:
    // the transfer above must have ended with status 0 in the same run.
    EXPECT_EQ(Contains(child.Err(), warning), c.bWarns) << child.Err();
    EXPECT_EQ(Contains(ReadText(log), warning), c.bWarns) << ReadText(log);
    if (c.bWarns) {
        // The magic and the kind are fixed in this text, which suits the one warning case in the
        // table. A warning case for a boot image would need them taken from the case.
        EXPECT_TRUE(Contains(child.Err(), std::string("but its magic 0x04212500 is the ") +
                                              "IRD upgrade code file's"))
            << child.Err();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Send, Sending,
    ::testing::Values(
        SendingCase{"ird_auc", "image.auc", MAGIC_IRD_UPGRADE, "IRD upgrade code file", false},
        SendingCase{"boot_upper_case", "IMAGE.BUC", MAGIC_BOOT_UPGRADE, "Boot upgrade code file",
                    false},
        SendingCase{"ird_named_buc", "image.buc", MAGIC_IRD_UPGRADE, "IRD upgrade code file",
                    true},
        SendingCase{"boot_other_extension", "image.bin", MAGIC_BOOT_UPGRADE,
                    "Boot upgrade code file", false}),
    [](const auto& p) { return std::string(p.param.name); });

// --- giving up, quiet, the port list, a terminal -------------------------------------------

TEST_F(Features, WaitGivesUpOnAReceiverThatNeverAnswers) {
    SimOptions off;
    off.bNeverAnswer = true;
    CIrdSimulator* sim = AddSim(off);
    ASSERT_TRUE(sim);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(3000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run({"--wait", "0.3", "--port", sim->SlavePath(), file}), 2)
        << child.Out() << child.Err();
    // A loose limit that only tells giving up after the 0.3 s wait from carrying on for much
    // longer; it is not meant to measure the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(CountLine(child.Out(),
                        "IRD No response: Retry download. (no receiver answered within 0.3 s)"),
              1)
        << child.Out();
    EXPECT_FALSE(Contains(child.Out(), "Sending connect request re ack"));
}

// --wait on a port whose device node is not there yet: looked for until it appears (an
// adapter plugged in a moment after the command), and given up on when the wait runs out.
TEST_F(Features, WaitWaitsForThePortToAppear) {
    CIrdSimulator* sim = AddSim({});
    ASSERT_TRUE(sim);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(3000));
    const std::string port = images.Dir() + "/ttyPLUGGED";
    // The link is made half a second later, so the sender is likely to have looked for the port
    // and missed it by then. The path is a symbolic link to the simulator's own device.
    std::thread plug([&] {
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(symlink(sim->SlavePath().c_str(), port.c_str()), 0);
    });
    // The status is kept and checked only after the join, because a std::thread destroyed while
    // still joinable ends the whole test program.
    const int status = Run({"--wait", "30", "--port", port, file});
    plug.join();
    EXPECT_EQ(status, 0) << child.Out() << child.Err();
    EXPECT_TRUE(Contains(child.Out(), "Download end successfully.")) << child.Out();
}

TEST_F(Features, WaitForAPortThatNeverAppearsEndsWhenTheWaitDoes) {
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(3000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run({"--wait", "0.5", "--port", images.Dir() + "/ttyNEVER", file}), 4)
        << child.Out() << child.Err();
    // The lower limit shows that the sender really used up its wait; the status alone would be the
    // same for a port given up at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(Contains(child.Err(), images.Dir() + "/ttyNEVER")) << child.Err();
}

TEST_F(Features, QuietPrintsOnlyTheOutcome) {
    CIrdSimulator* sim = AddSim({});
    ASSERT_TRUE(sim);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(3000));
    EXPECT_EQ(Run({"--quiet", "--port", sim->SlavePath(), file}), 0);
    // Compared whole and not searched, so one extra line or a missing line end fails. With a
    // single port the outcome has no port name in front.
    EXPECT_EQ(child.Out(), "Download end successfully.\n");
    EXPECT_EQ(child.Err(), "");
}

TEST_F(Features, ListPortsShowsTheComNamesWithTheirDevices) {
    EXPECT_EQ(Run({"--list-ports"}), 0) << child.Err();
    const std::string out = child.Out();
    for (int n = 1; n <= 4; ++n) {
        // COM numbers start at 1 and the devices at 0, so COM1 pairs with /dev/ttyS0 and COM4 with
        // /dev/ttyS3. The closing space keeps ttyS1 from matching ttyS10.
        const std::regex row("^COM" + std::to_string(n) + " +/dev/ttyS" + std::to_string(n - 1) +
                             " ");
        bool found = false;
        for (const std::string& line : Lines(out)) found = found || std::regex_search(line, row);
        EXPECT_TRUE(found) << "COM" << n << "\n" << out;
    }
}

TEST_F(Features, TerminalGetsOneProgressLineRedrawnInPlace) {
    SimOptions options;
    // At this rate 12000 bytes take about a second, which gives the bar time to be drawn while
    // partly filled.
    options.nBaud = 115200;
    CIrdSimulator* sim = AddSim(options);
    ASSERT_TRUE(sim);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(12000));
    ASSERT_TRUE(child.Start(QUORVEL_SEND_PATH, {"--port", sim->SlavePath(), file},
                            CChildProcess::Output::Terminal));
    EXPECT_EQ(child.Wait(RUN_TIMEOUT), 0) << child.Out();
    const std::string out = child.Out();
    // The carriage return and the erase sequence clear the line before each drawing, so a shorter
    // line leaves nothing of a longer one behind.
    EXPECT_TRUE(Contains(out, "\r\x1b[K[####################] 100% 12000/12000 B 12/12 pk")) << out;
    // A partly filled bar was drawn on the way, over the same line.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\x1b\[1A\r\x1b\[K\[#+-+\] +\d+%)"))) << out;
    // The status texts live in the line, not one per line; the outcome stands above the bar.
    const std::vector<std::string> screen = ScreenLines(out);
    // The raw output holds every redraw of the line, so the count is made on the lines that
    // ScreenLines derives from it; a status may appear there only as part of the progress line.
    EXPECT_EQ(std::count(screen.begin(), screen.end(), "Waiting data request"), 0) << out;
    EXPECT_EQ(std::count(screen.begin(), screen.end(), "Download end successfully."), 1) << out;
}

// TERM=dumb knows no cursor movement: the terminal gets plain lines, not one escape sequence.
TEST_F(Features, DumbTerminalGetsPlainLinesWithoutEscapes) {
    CIrdSimulator* sim = AddSim(SimOptions{});
    ASSERT_TRUE(sim);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(3000));
    EXPECT_EQ(Run({"--port", sim->SlavePath(), file}, CChildProcess::Output::Terminal,
                  {"TERM=dumb"}),
              0)
        << child.Out();
    const std::string out = child.Out();
    // Searches for the escape character itself, so any kind of sequence fails the test, not just
    // the ones the progress line uses.
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_TRUE(Contains(out, "Download end successfully.")) << out;
}

// --- a port that goes away ------------------------------------------------------------------

// The far end closes mid-data and the node goes with it (an adapter pulled): said at once, and
// the run ends 5 s later with exit 4 and the reason, not at the retry limit as no response.
TEST_F(Features, PortThatGoesAwayIsReportedOnceAndEndsTheRun) {
    SimOptions options;
    options.nBaud = 115200;
    options.nGoAwayAfter = 2;
    CIrdSimulator* sim = AddSim(options);
    ASSERT_TRUE(sim);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(20000));
    ASSERT_TRUE(child.Start(QUORVEL_SEND_PATH, {"--port", sim->SlavePath(), file}));
    ASSERT_TRUE(child.WaitForOutput("went away", 10s)) << child.Out();
    ASSERT_TRUE(child.WaitForOutput("hung up", 10s)) << child.Out();
    // The clock starts once both messages have been seen, so it measures only the time from the
    // report to the end of the run. The 10 s limit leaves slack over the 5 s that the sender
    // waits.
    const auto gone = std::chrono::steady_clock::now();
    EXPECT_EQ(child.Wait(RUN_TIMEOUT), 4) << child.Out() << child.Err();
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 10s) << "ended only at the retry limit";
    EXPECT_EQ(CountLine(child.Out(), "The port went away (the adapter was unplugged)."), 1)
        << child.Out();
    EXPECT_EQ(child.Out().find("IRD No response"), std::string::npos) << child.Out();
    // The engine's word on the line, once; the sender adds only that the node is gone.
    EXPECT_EQ(CountLine(child.Out(), sim->SlavePath() +
                                         " hung up (the far end closed the line or the adapter "
                                         "was unplugged)"),
              1)
        << child.Out();
    EXPECT_EQ(CountLine(child.Out(), sim->SlavePath() + " went away (" + sim->SlavePath() +
                                         ": the device node is gone)"),
              1)
        << child.Out();
}

}  // namespace

namespace {

// A file that cannot be opened gives an empty string and no error, so callers check for emptiness
// before relying on the text.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The man page and the completion name every option --help lists, so none is left out of them.
TEST_F(Features, ManPageAndCompletionCoverEveryOption) {
    EXPECT_EQ(Run({"--help"}), 0);
    const std::string man = ReadText(QUORVEL_CLI_SOURCE_DIR "/quorvel-send.1");
    const std::string completion = ReadText(QUORVEL_CLI_SOURCE_DIR "/quorvel-send.bash");
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(completion.empty());
    // A named copy is needed here because the regex iterators below keep pointing into the string;
    // iterating over a temporary would leave them dangling.
    const std::string help = child.Out();
    const std::regex option(R"(--([a-z][a-z-]+))");
    int nOptions = 0;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
         it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        std::string escaped;  // roff writes every hyphen as \-
        // The option list-ports becomes list\-ports, and with the escaped leading hyphens the man
        // page is searched for \-\-list\-ports.
        for (char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_TRUE(Contains(man, "\\-\\-" + escaped)) << "--" << name << " not in the man page";
        EXPECT_TRUE(Contains(completion, "--" + name)) << "--" << name << " not in the completion";
        ++nOptions;
    }
    // Keeps the test from passing with nothing checked, should the help text change so that the
    // pattern finds no options. An option mentioned twice in the help counts twice.
    EXPECT_GT(nOptions, 8) << help;
}

}  // namespace
