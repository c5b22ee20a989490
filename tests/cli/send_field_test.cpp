// quorvel-send as a bench technician and a script use it: safe with ports (none implicit, the
// image first, the line left as found, the console and the permissions), honest in automation
// (a bound on every run, figures that mean what they say, a JSON record, a log).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "child_process.h"
#include "flat_json.h"
#include "output_lines.h"
#include "pty_pair.h"
#include "sender_fixture.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/protocol.h"
#include "transfer/sha256.h"

using namespace std::chrono_literals;

namespace {

// Runs the sender as a child process against a pseudo-terminal or the receiver simulator, and
// judges it from outside: exit status, printed text, JSON events, the log, and the state of the
// line. A typical test writes an image through the fixture's images, calls Run, then reads
// child.Err(), child.Out() or JsonLines(), where the last event is the outcome. The parameterised
// suites keep their cases in small structs, which one test body reads through GetParam. The
// simulator reads the line on its own thread, so checks of what it received poll for a while
// before they compare.
class Field : public CSenderTest {};

// Binary mode keeps the bytes as they are on disk, which the SHA-256 comparison further down
// relies on. A file that cannot be opened reads as an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- no port is implied, the image comes first ---------------------------------------------

// Opens of the slave seen through inotify: what the sender did to the line, even an open that
// changed nothing.
class COpenWatch {
public:
    // Events are queued from here on, so the watch has to exist before the sender starts and after
    // the test's own opens of the slave.
    explicit COpenWatch(const std::string& path) {
        // Non-blocking, so that Opens() can drain the queue and stop when it is empty instead of
        // waiting for an event that should never come. Close-on-exec keeps the descriptor out of
        // the sender.
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0) inotify_add_watch(m_fd, path.c_str(), IN_OPEN);
    }
    ~COpenWatch() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }
    // Takes the queued events out of the kernel as it counts them: a second call reports just the
    // opens since the first.
    int Opens() const {
        // The bytes are read through an inotify_event pointer below, so the buffer needs that
        // type's alignment.
        alignas(inotify_event) char buffer[4096];
        int n = 0;
        ssize_t got;
        // One read may return several events. An empty queue gives -1 (EAGAIN), which ends the
        // loop.
        while ((got = read(m_fd, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                n += (e->mask & IN_OPEN) != 0;
                // Records vary in length: a fixed header, then len bytes of name. Stepping by the
                // header alone would land inside a name when there is one.
                p += sizeof(inotify_event) + e->len;
            }
        }
        return n;
    }

private:
    int m_fd = -1;
};

// One image the sender must refuse: make prepares it in the test's directory, or just names a
// path, and returns that path; detail is a fragment that standard error must contain.
struct RefusedImage {
    const char* name;
    std::function<std::string(CTestImages&)> make;
    const char* detail;
};

// GoogleTest finds this by argument type and prints the case's name in failures; without it the
// struct would appear as raw bytes.
void PrintTo(const RefusedImage& c, std::ostream* os) {
    *os << c.name;
}

class ImageFirst : public Field, public ::testing::WithParamInterface<RefusedImage> {};

TEST_P(ImageFirst, RefusedImageOpensNoPortAndSaysWhy) {
    const RefusedImage& c = GetParam();
    CPtyPair pty;
    ASSERT_TRUE(pty.Ok());
    const COpenWatch watch(pty.SlavePath());
    ASSERT_TRUE(watch.Ok());
    const std::string file = c.make(images);
    EXPECT_EQ(Run({"--port", pty.SlavePath(), file}), 3) << child.Err();
    // Stronger than finding no bytes on the line: an open followed at once by a close also fails
    // here.
    EXPECT_EQ(watch.Opens(), 0) << "the port was opened for an image that was refused";
    EXPECT_TRUE(Contains(child.Err(), c.detail)) << child.Err();
    EXPECT_EQ(child.Out(), "");
}

// The lambda at the end turns each case name into part of the test name, so names must be unique
// and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Send, ImageFirst,
    ::testing::Values(RefusedImage{"missing", [](CTestImages& i) { return i.Dir() + "/none.auc"; },
                                   "No such file or directory"},
                      RefusedImage{"directory", [](CTestImages& i) { return i.Dir(); },
                                   ": Is a directory"},
                      RefusedImage{"device", [](CTestImages&) { return std::string("/dev/null"); },
                                   "/dev/null: not a regular file"},
                      RefusedImage{"fifo",
                                   [](CTestImages& i) {
                                       // A blocking open of a FIFO for reading waits until a
                                       // writer appears, and none does here. The file's type must
                                       // therefore be noticed without such an open, or the run
                                       // would hang.
                                       const std::string path = i.Dir() + "/fifo.auc";
                                       mkfifo(path.c_str(), 0600);
                                       return path;
                                   },
                                   "fifo.auc: not a regular file"},
                      RefusedImage{"bad_magic",
                                   [](CTestImages& i) {
                                       // A regular, readable file, so the refusal has to come from
                                       // its content: 100 bytes of value 7.
                                       return i.WriteRaw("magic.auc",
                                                         std::vector<std::uint8_t>(100, 7));
                                   },
                                   "Invalid file: magic number miss match"}),
    [](const auto& p) { return std::string(p.param.name); });

// --- the line is left as it was found --------------------------------------------------------

TEST_F(Field, LineSettingsAreRestoredAtTheEnd) {
    CPtyPair pty;
    ASSERT_TRUE(pty.Ok());
    termios before{};
    // Settings belong to the terminal, not to a descriptor, so the test's own descriptor can set
    // them before the run and see afterwards what the sender left.
    ASSERT_EQ(tcgetattr(pty.SlaveHoldFd(), &before), 0);
    // What a getty leaves: a cooked line at 9600 baud with echo.
    before.c_lflag |= ICANON | ECHO;
    // These flags and the 9600 baud differ from the raw 115200 line the sender sets up, so a
    // missing restore shows in the comparisons.
    before.c_iflag |= ICRNL;
    cfsetspeed(&before, B9600);
    ASSERT_EQ(tcsetattr(pty.SlaveHoldFd(), TCSANOW, &before), 0);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(100));

    // Nobody answers the calls: the sender opens, sets 115200 8N1 raw, calls, gives up.
    EXPECT_EQ(Run({"--wait", "0.3", "--port", pty.SlavePath(), file}), 2) << child.Err();
    // Proves that the line was really used: a sender that never touched it would pass the
    // comparisons below for nothing.
    EXPECT_FALSE(pty.ReceiveAll().empty()) << "the sender did not call on the line";
    termios after{};
    ASSERT_EQ(tcgetattr(pty.SlaveHoldFd(), &after), 0);
    EXPECT_EQ(cfgetospeed(&after), B9600);
    // Compares just the bits set above; other flags are not part of this check.
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
    EXPECT_EQ(after.c_iflag & ICRNL, before.c_iflag & ICRNL);
}

// --- the console, and permissions ------------------------------------------------------------

std::vector<std::string> ConsoleDevices() {
    std::vector<std::string> devices;
    // The first field of a line is the device name, so a line starting with ttyS0 gives
    // /dev/ttyS0. If the file is missing the list is empty, and the test that uses it is skipped.
    std::istringstream in(ReadText("/proc/consoles"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name;
        if (fields >> name) devices.push_back("/dev/" + name);
    }
    return devices;
}

// Checks both sides of the rule: a console named by QUORVEL_PORT is a usage error, and the port
// list flags the consoles and nothing else.
TEST_F(Field, ConsoleIsMarkedAndNotTakenFromTheEnvironment) {
    const std::vector<std::string> consoles = ConsoleDevices();
    if (consoles.empty()) GTEST_SKIP() << "this machine has no console device";
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(100));
    // Only the name is looked at: the usage error comes before any port is touched.
    EXPECT_EQ(Run({file}, CChildProcess::Output::Pipe, {"QUORVEL_PORT=" + consoles[0]}), 64);
    EXPECT_TRUE(Contains(child.Err(), "is the system console")) << child.Err();

    CChildProcess list;
    ASSERT_TRUE(list.Start(QUORVEL_SEND_PATH, {"--list-ports", "--json"}));
    EXPECT_EQ(list.Wait(RUN_TIMEOUT), 0);
    for (const std::string& line : Lines(list.Out())) {
        const auto row = ParseFlatJson(line);
        ASSERT_TRUE(row) << line;
        // Compared for equality, so an ordinary port marked as a console fails just as an unmarked
        // console does.
        const bool bConsole =
            std::find(consoles.begin(), consoles.end(), row->at("device").text) != consoles.end();
        EXPECT_EQ(row->at("console").flag, bConsole) << line;
    }
}

// In each case never is a piece of the advice the other case expects, so advice given for the
// wrong mode fails even if the right text is there too.
struct PermissionCase {
    const char* name;
    mode_t mode;
    const char* expect;
    const char* never;
};

void PrintTo(const PermissionCase& c, std::ostream* os) {
    *os << c.name;
}

class Permissions : public Field, public ::testing::WithParamInterface<PermissionCase> {};

// Run as an ordinary user (setpriv), so that the device's mode decides.
TEST_P(Permissions, AdviceFitsTheDevicesMode) {
    const PermissionCase& c = GetParam();
    // Root passes the device's permission bits whatever they are, so the sender must run under
    // another user, and switching user itself needs root.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    CPtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ASSERT_EQ(chmod(pty.SlavePath().c_str(), c.mode), 0);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(100));
    // The other user must be able to reach and read the image. The image is checked before the
    // port, so an unreadable one would end the run before the device's mode mattered.
    ASSERT_EQ(chmod(images.Dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    // Started directly because the program here is setpriv, which replaces itself with the sender,
    // so Wait returns the sender's own status. Clearing the groups matters for mode 0660: a
    // supplementary group kept from root could otherwise grant access.
    ASSERT_TRUE(
        child.Start("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                         QUORVEL_SEND_PATH, "--port", pty.SlavePath(), file}));
    EXPECT_EQ(child.Wait(RUN_TIMEOUT), 4) << child.Err();
    EXPECT_TRUE(Contains(child.Err(), "Permission denied")) << child.Err();
    EXPECT_TRUE(Contains(child.Err(), c.expect)) << child.Err();
    EXPECT_FALSE(Contains(child.Err(), c.never)) << child.Err();
}

// With 0600 joining a group cannot help, so usermod must not be suggested. With 0660 the group has
// read and write, so joining it is the right advice.
INSTANTIATE_TEST_SUITE_P(
    Send, Permissions,
    ::testing::Values(PermissionCase{"owner_only", 0600, "only its owner (root) may open it",
                                     "usermod"},
                      PermissionCase{"group_may", 0660, "sudo usermod -aG ", "only its owner"}),
    [](const auto& p) { return std::string(p.param.name); });

// --- a bound on every run -----------------------------------------------------------------------

struct TimeoutCase {
    const char* name;
    // Changes the simulator's options before it is created, which is how a case chooses the
    // receiver's behaviour.
    std::function<void(SimOptions&)> script;
    bool bReceiverTold;  // it had answered: the terminate byte tells it the transfer is over
    const char* said;    // the one message that says how the run ended
    // Must equal the outcome event's text exactly, while said is searched for in the message's
    // text and detail joined together.
    const char* outcomeText;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << c.name;
}

class Timeouts : public Field, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(Timeouts, TimeoutEndsTheRunWithStatusTwo) {
    const TimeoutCase& c = GetParam();
    SimOptions options;
    options.nBaud = 115200;
    c.script(options);
    CIrdSimulator* sim = AddSim(options);
    ASSERT_TRUE(sim);
    // At 115200 baud a line carries about 11520 bytes a second, so 50000 bytes need over four
    // seconds and the one-second limit falls well inside the run.
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(50000));
    EXPECT_EQ(Run({"--json", "--timeout", "1", "--port", sim->SlavePath(), file}), 2)
        << child.Err();
    const std::vector<FlatJsonObject> events = JsonLines();
    ASSERT_FALSE(events.empty());
    const FlatJsonObject& outcome = events.back();
    EXPECT_EQ(outcome.at("event").text, "outcome");
    EXPECT_EQ(outcome.at("outcome").text, "no_response");
    EXPECT_FALSE(outcome.at("complete").flag);
    EXPECT_EQ(outcome.at("text").text, c.outcomeText);
    // One message, and no status or box of the engine's that says otherwise.
    std::vector<std::string> said;
    // Text and detail are joined as "text (detail)". In the never_answers case the "(no transfer
    // within 1 s)" that said expects is the detail, which is why outcomeText lacks it.
    for (const FlatJsonObject& e : events) {
        if (e.at("event").text == "message")
            said.push_back(e.at("text").text + " (" + e.at("detail").text + ")");
    }
    ASSERT_EQ(said.size(), 1u) << child.Out();
    EXPECT_TRUE(Contains(said[0], c.said)) << said[0];
    EXPECT_FALSE(Contains(child.Out(), "Download cancelled.")) << child.Out();
    // The receiver reads the line on its own thread: give its log a moment to catch up.
    const auto terminates = [sim] {
        // Rescans the whole log on each call and counts terminate codes going from host to
        // receiver, not those the receiver sends.
        int n = 0;
        for (const SimLogEntry& e : sim->Log())
            n += e.dir == SimDir::HostToIrd && e.kind == SimLogEntry::Code &&
                 e.code == CMD_TERMINATE_ACK;
        return n;
    };
    // Waits at most 200 times 10 ms, two seconds, and stops at the first terminate byte. Nothing
    // is waited for when the receiver never answered.
    for (int i = 0; i < 200 && c.bReceiverTold && terminates() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    // An exact count, so a terminate byte sent twice fails as well as a missing one.
    EXPECT_EQ(terminates(), c.bReceiverTold ? 1 : 0) << sim->Transcript(true);
}

INSTANTIATE_TEST_SUITE_P(
    Send, Timeouts,
    ::testing::Values(
        TimeoutCase{"never_answers", [](SimOptions& o) { o.bNeverAnswer = true; }, false,
                    "IRD No response: Retry download. (no transfer within 1 s)",
                    "IRD No response: Retry download."},
        TimeoutCase{"silent_after_two_packets", [](SimOptions& o) { o.nSilentAfter = 2; }, true,
                    "The run's time ran out (--timeout 1 s) during the transfer: the receiver "
                    "was told to stop.",
                    "The run's time ran out (--timeout 1 s) during the transfer: the receiver "
                    "was told to stop."}),
    [](const auto& p) { return std::string(p.param.name); });

// --- figures and the JSON record ------------------------------------------------------------

TEST_F(Field, JsonRecordAndFiguresThatMeanWhatTheySay) {
    SimOptions options;
    // Packet 1 is refused once and has to be sent again, which gives the resent and
    // packets_written figures below.
    options.nackPackets = {1};
    // Puts a stray 0x41 ahead of data acknowledgements; these are the unrecognised bytes the
    // record must count.
    options.prefixBefore = {{CMD_DATA_ACK, {0x41}}};
    CIrdSimulator* sim = AddSim(options);
    ASSERT_TRUE(sim);
    // At 1021 data bytes a packet, 5000 bytes make four full packets (4084 bytes) and a last one
    // of 916: five in all.
    const std::vector<std::uint8_t> data = CTestImages::Pattern(5000);
    const std::string file = images.WriteImage("image.auc", data);
    EXPECT_EQ(Run({"--json", "--port", sim->SlavePath(), file}), 0) << child.Err();
    const std::vector<FlatJsonObject> events = JsonLines();
    ASSERT_GE(events.size(), 3u);

    // The first event says what was sent where, by which program.
    const FlatJsonObject& start = events.front();
    EXPECT_EQ(start.at("event").text, "start");
    EXPECT_EQ(start.at("version").text, QUORVEL_VERSION_TEXT);
    EXPECT_EQ(start.at("file").text, file);
    EXPECT_EQ(start.at("port").text, sim->SlavePath());
    // The digest covers the file as it stands on disk, so it is read back rather than hashed from
    // data.
    const std::string bytes = ReadText(file);
    EXPECT_EQ(start.at("file_sha256").text,
              CSha256::Hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));

    const std::regex iso(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
    int nUnknown = 0;
    for (const FlatJsonObject& e : events) {
        EXPECT_TRUE(std::regex_match(e.at("time").text, iso)) << e.at("time").text;
        EXPECT_EQ(e.at("t_us").kind, FlatJsonValue::Number);
        // A received byte with a null name is one the sender did not recognise. Counting these
        // events gives an independent figure to hold against the outcome's unrecognised_bytes.
        if (e.at("event").text == "received" && e.at("name").kind == FlatJsonValue::Null)
            ++nUnknown;
    }
    const FlatJsonObject& outcome = events.back();
    ASSERT_EQ(outcome.at("event").text, "outcome");
    EXPECT_EQ(outcome.at("outcome").text, "success");
    EXPECT_TRUE(outcome.at("complete").flag);
    // Five packets acknowledged although six were written: the refused sending of packet 1 does
    // not count.
    EXPECT_EQ(outcome.at("packets_acked").number, 5);
    EXPECT_EQ(outcome.at("packets").number, 5);
    // Packet 1 went twice; only what the receiver acknowledged counts as data moved.
    EXPECT_EQ(outcome.at("packets_written").number, 6);
    EXPECT_EQ(outcome.at("resent").number, 1);
    EXPECT_EQ(outcome.at("bytes_acked").number, 5000);
    EXPECT_GT(nUnknown, 0);
    EXPECT_EQ(outcome.at("unrecognised_bytes").number, nUnknown);
    // A retry is either an unrecognised byte or a wait that ended in silence. The refused packet
    // belongs to neither and shows in resent instead.
    EXPECT_EQ(outcome.at("retries").number,
              outcome.at("unrecognised_bytes").number + outcome.at("silent_waits").number);
}

// A flawless line at the real rate: a 1024-byte packet takes 89 ms to leave, so a reply window
// opened as the write returns would end in silence on most packets. None may, and no retry
// event may show.
TEST_F(Field, CleanPacedTransferShowsNoSilenceAndNoRetry) {
    SimOptions options;
    options.nBaud = 115200;
    CIrdSimulator* sim = AddSim(options);
    ASSERT_TRUE(sim);
    // Exactly twelve full packets. Each is 1024 bytes on the line, and at ten bits a byte 10240 /
    // 115200 gives the 89 ms, with no short last packet to ease the timing.
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(12 * 1021));
    EXPECT_EQ(Run({"--json", "--port", sim->SlavePath(), file}), 0) << child.Err();
    const std::vector<FlatJsonObject> events = JsonLines();
    ASSERT_FALSE(events.empty());
    // Retry events are counted apart from the outcome's own figure, so a retry that shows in just
    // one of the two is still caught.
    int nRetryEvents = 0;
    for (const FlatJsonObject& e : events)
        if (e.at("event").text == "retry") ++nRetryEvents;
    const FlatJsonObject& outcome = events.back();
    ASSERT_EQ(outcome.at("event").text, "outcome");
    EXPECT_EQ(outcome.at("outcome").text, "success");
    EXPECT_EQ(outcome.at("silent_waits").number, 0);
    EXPECT_EQ(outcome.at("retries").number, 0);
    EXPECT_EQ(nRetryEvents, 0);
}

TEST_F(Field, JsonStaysValidForAFileNameThatIsNotUtf8) {
    CIrdSimulator* sim = AddSim({});
    ASSERT_TRUE(sim);
    // The bytes 0xff and 0xfe cannot occur in UTF-8. The second escape ends at g, which is no hex
    // digit; a letter from a to f there would be read as part of the escape.
    const std::string file = images.WriteImage("up\xff\xfegrade.auc", CTestImages::Pattern(1500));
    EXPECT_EQ(Run({"--json", "--port", sim->SlavePath(), file}), 0) << child.Err();
    const std::vector<FlatJsonObject> events = JsonLines();
    ASSERT_FALSE(events.empty());
    // Each invalid byte becomes one replacement character of its own; the pair is not merged into
    // one.
    EXPECT_EQ(events.front().at("file").text,
              images.Dir() + "/up\xef\xbf\xbd\xef\xbf\xbdgrade.auc");  // U+FFFD twice

    CChildProcess info;
    ASSERT_TRUE(info.Start(QUORVEL_SEND_PATH, {"--info", file, "--json"}));
    EXPECT_EQ(info.Wait(RUN_TIMEOUT), 0);
    // at(0) throws when nothing was printed, so empty output fails the test instead of reading
    // past the end of the list.
    EXPECT_TRUE(ParseFlatJson(Lines(info.Out()).at(0))) << info.Out();
}

TEST_F(Field, CallingASilentReceiverIsSummarisedOnceASecond) {
    SimOptions off;
    off.bNeverAnswer = true;
    CIrdSimulator* sim = AddSim(off);
    ASSERT_TRUE(sim);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(100));
    EXPECT_EQ(Run({"--json", "--wait", "2.5", "--port", sim->SlavePath(), file}), 2);
    const std::vector<FlatJsonObject> events = JsonLines();
    ASSERT_FALSE(events.empty());
    int nCalling = 0;
    int nSent = 0;
    for (const FlatJsonObject& e : events) {
        nCalling += e.at("event").text == "calling";
        nSent += e.at("event").text == "sent";
    }
    const FlatJsonObject& outcome = events.back();
    ASSERT_EQ(outcome.at("event").text, "outcome");
    // t_us is in microseconds; the outcome comes last, so its time stands for the length of the
    // run.
    const double seconds = outcome.at("t_us").number / 1e6;
    EXPECT_EQ(nSent, 0) << "a line per connect request";
    EXPECT_GE(nCalling, 1);
    // One summary a second at most, plus one for the second under way: a run of 2.5 s allows 2 + 1
    // = 3.
    EXPECT_LE(nCalling, static_cast<int>(seconds) + 1);
    // More calls than events in the whole record shows that calls are gathered into summaries
    // rather than listed one by one.
    EXPECT_GT(outcome.at("connect_requests").number, static_cast<double>(events.size()));
    // Every call the record counts reached the receiver (which reads on its own thread).
    const auto calls = static_cast<std::uint32_t>(outcome.at("connect_requests").number);
    for (int i = 0; i < 200 && sim->Current().counters.nConnectRequests < calls; ++i)
        std::this_thread::sleep_for(10ms);
    // Equality works both ways: the record may neither miss a call the receiver got nor count one
    // that never reached it.
    EXPECT_EQ(calls, sim->Current().counters.nConnectRequests);
}

// --- a log beside the terminal, and the reasons when quiet --------------------------------

TEST_F(Field, LogGetsTimedPlainLinesWhileTheTerminalKeepsItsProgressLine) {
    CIrdSimulator* sim = AddSim({});
    ASSERT_TRUE(sim);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(6000));
    const std::string log = images.Dir() + "/send.log";
    { std::ofstream(log) << "an earlier run\n"; }
    EXPECT_EQ(
        Run({"--log", log, "--port", sim->SlavePath(), file}, CChildProcess::Output::Terminal), 0);
    EXPECT_TRUE(Contains(child.Out(), "[####################] 100%")) << child.Out();
    const std::vector<std::string> lines = Lines(ReadText(log));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "an earlier run") << "the log is appended to";
    // A UTC time stamp, two spaces, then text at once. There is no end anchor because the text
    // itself varies.
    const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z  \S)");
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_search(lines[i], stamped)) << lines[i];
    const std::string text = ReadText(log);
    // The two leading spaces and the newline pin down the whole text after the stamp, so a longer
    // line containing these words would not pass.
    EXPECT_TRUE(Contains(text, "  Waiting data request\n")) << text;
    EXPECT_TRUE(Contains(text, "  Download end successfully.\n")) << text;
}

// A progress line wider than the terminal would wrap and break the redraw: it is fitted to the
// width, the long name giving up its middle and the status cut, visibly; the numbers stand.
TEST_F(Field, ProgressLineIsCutToTheTerminalVisibly) {
    CIrdSimulator* sim = AddSim({});
    ASSERT_TRUE(sim);
    // A file name of 120 characters is wider than the 80 columns by itself, so no progress line
    // can hold it whole. The symlink makes it a working port.
    const std::string port = images.Dir() + "/" + std::string(120, 'p');
    ASSERT_EQ(symlink(sim->SlavePath().c_str(), port.c_str()), 0);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(3000));
    child.SetTerminalColumns(80);
    // With two ports the output names the port before each text, which brings the long name into
    // the progress line. The second path does not exist, so the run ends with 4 although the first
    // transfer succeeds.
    EXPECT_EQ(Run({"--port", port, "--port", sim->SlavePath() + "x", file},
                  CChildProcess::Output::Terminal),
              4)
        << child.Out() << child.Err();
    // The progress lines are the ones drawn after an erase of the line.
    const std::string out = child.Out();
    const std::string erase = "\r\x1b[K";
    int nCut = 0;
    int nLines = 0;
    // The text after each erase runs to the next newline. If none follows, the length computed
    // from npos is cut by substr to the end of the output.
    for (size_t at = out.find(erase); at != std::string::npos; at = out.find(erase, at + 1)) {
        std::string line = out.substr(at + erase.size(), out.find('\n', at) - at - erase.size());
        // A terminal turns a newline into carriage return and newline; the return takes no column
        // and must not be counted.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++nLines;
        // One less than the 80 columns set, so the last column stays free.
        EXPECT_LE(line.size(), 79u) << line;
        EXPECT_NE(line.find(" pk "), std::string::npos) << line;
        EXPECT_NE(line.find(" left "), std::string::npos) << line;
        nCut += line.size() >= 3 && line.compare(line.size() - 3, 3, "...") == 0;
    }
    // Without this, output with no progress line at all would skip the loop and its checks
    // unnoticed.
    EXPECT_GT(nLines, 0);
    EXPECT_GT(nCut, 0) << child.Out();
    // Messages are never cut: the long name stands whole in the summary.
    EXPECT_TRUE(Contains(child.Out(), port + "  Download end successfully.")) << child.Out();
}

// Quiet silences standard output but not the cause of a failure: the port, the message and the
// system's reason still go to standard error.
TEST_F(Field, QuietKeepsTheReasonOfARefusal) {
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(100));
    const std::string port = images.Dir() + "/no-such-port";
    EXPECT_EQ(Run({"--quiet", "--port", port, file}), 4);
    EXPECT_TRUE(Contains(child.Err(), port + " Open Error! (")) << child.Err();
    EXPECT_TRUE(Contains(child.Err(), "No such file or directory")) << child.Err();
    EXPECT_EQ(child.Out(), "");
}

}  // namespace
