// Bad input to the programs: odd port names and odd images, given to the real quorvel-send and
// to the engine itself. Each must end with a clear message and the right exit status (or
// outcome), write nothing into what is no serial line, open nothing it has no business opening,
// and never hang: every run of the sender is bounded by a child-process timeout, every engine
// call by a watchdog thread.

#include <fcntl.h>
#include <signal.h>
#include <iconv.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "pty_pair.h"
#include "recording_owner.h"
#include "refusal_cases.h"
#include "serial_guard.h"
#include "session/exit_status.h"
#include "test_image.h"
#include "serial/com_port.h"
#include "transfer/downloader.h"
#include "transfer/image_file.h"
#include "transfer/messages.h"
#include "transfer/upgrade_image.h"

using namespace std::chrono_literals;

namespace {

// Far beyond what any row needs: a row that reaches it has hung.
constexpr auto RUN_BOUND = 30s;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reports every open of the watched paths (symbolic links followed to what they name).
class COpenWatch {
public:
    COpenWatch() : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~COpenWatch() {
        if (m_fd >= 0) close(m_fd);
    }
    COpenWatch(const COpenWatch&) = delete;
    COpenWatch& operator=(const COpenWatch&) = delete;

    bool Watch(const std::string& path) {
        // Closes are watched too, though not counted: inotify folds an event into the one before
        // when they are alike, and opens with closes between them are not.
        return m_fd >= 0 &&
               inotify_add_watch(m_fd, path.c_str(), IN_OPEN | IN_MODIFY | IN_CLOSE) >= 0;
    }
    // How many opens and writes were seen since the watch began.
    int Seen() {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = read(m_fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & (IN_OPEN | IN_MODIFY)) ++m_nSeen;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return m_nSeen;
    }

private:
    int m_fd;
    int m_nSeen = 0;
};

// Runs fn on a thread of its own; an engine call that does not return within the bound is a hang,
// and a hung call cannot be taken back: the test program ends there, naming the row.
void Bounded(const std::string& what, const std::function<void()>& fn) {
    std::packaged_task<void()> task(fn);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(RUN_BOUND) != std::future_status::ready) {
        std::fprintf(stderr, "HANG: %s did not return within %lld s\n", what.c_str(),
                     static_cast<long long>(RUN_BOUND.count()));
        std::_Exit(1);
    }
    runner.join();
}

// What a row made: the name to give, and what must be left alone.
struct Made {
    std::string name;
    std::string mustNotOpen;  // a path no program may open (empty: nothing watched)
    std::string unchanged;    // a regular file whose bytes must stay as they were
    std::string fifo;         // a FIFO nothing may be written into
    std::string shown;        // the name as the sender prints it, when not as it is
    const std::string& Shown() const { return shown.empty() ? name : shown; }
};

struct Scratch {
    CTestImages files;
    CPtyPair terminal;  // a terminal that is not the port: an image may point at it
    int fifoReader = -1;

    ~Scratch() {
        if (fifoReader >= 0) close(fifoReader);
    }
    std::string Path(const std::string& name) const { return files.Dir() + "/" + name; }
    std::string Fifo(const std::string& name) {
        const std::string path = Path(name);
        if (mkfifo(path.c_str(), 0600) != 0) return std::string();
        // A reader of our own, so anything written into it would stay there to be found.
        fifoReader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return path;
    }
    bool FifoEmpty() const {
        char byte;
        return fifoReader < 0 || read(fifoReader, &byte, 1) <= 0;
    }
};

// Nothing a terminal would act on: no control byte but the line end, no DEL, no C1 character,
// and valid UTF-8 throughout (iconv refuses a sequence that is not).
bool SafeForATerminal(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return false;
    }
    iconv_t cd = iconv_open("UTF-8", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string in = text;
    std::string out(text.size() * 4 + 16, '\0');
    char* pin = in.data();
    char* pout = out.data();
    size_t nin = in.size();
    size_t nout = out.size();
    const bool bValid = iconv(cd, &pin, &nin, &pout, &nout) != static_cast<size_t>(-1);
    iconv_close(cd);
    return bValid;
}

// --- odd port names --------------------------------------------------------------------------

struct OddPort {
    const char* name;
    std::function<Made(Scratch&)> make;
    const char* reason;  // what the message must give as the cause
};

void PrintTo(const OddPort& c, std::ostream* os) {
    *os << c.name;
}

Made Plain(const std::string& name, const std::string& shown = "") {
    return Made{name, "", "", "", shown};
}

Made RegularFileAt(Scratch& s, const std::string& name, const std::string& shown = "") {
    const std::string path = s.files.WriteRaw(name, {'k', 'e', 'e', 'p', '\n'});
    return Made{path, path, path, "", shown.empty() ? "" : s.Path(shown)};
}

const std::vector<OddPort> ODD_PORTS = {
    {"directory",
     [](Scratch& s) {
         mkdir(s.Path("dir").c_str(), 0700);
         return Made{s.Path("dir"), s.Path("dir"), "", "", ""};
     },
     "Is a directory"},
    {"fifo",
     [](Scratch& s) {
         const std::string path = s.Fifo("fifo");
         return Made{path, path, "", path, ""};
     },
     "not a serial device"},
    {"dev_null", [](Scratch&) { return Plain("/dev/null"); }, "not a serial device"},
    {"regular_file", [](Scratch& s) { return RegularFileAt(s, "file"); }, "not a serial device"},
    {"symlink_loop",
     [](Scratch& s) {
         symlink(s.Path("loop_b").c_str(), s.Path("loop_a").c_str());
         symlink(s.Path("loop_a").c_str(), s.Path("loop_b").c_str());
         return Plain(s.Path("loop_a"));
     },
     "Too many levels of symbolic links"},
    {"name_of_5000_characters", [](Scratch& s) { return Plain(s.Path(std::string(5000, 'p'))); },
     "File name too long"},
    // Printed escaped: a name is only bytes, and the terminal acts on control bytes.
    {"newline_in_a_missing_name",
     [](Scratch& s) { return Plain(s.Path("bad\nname"), s.Path("bad\\x0aname")); },
     "No such file or directory"},
    {"non_utf8_missing_name",
     [](Scratch& s) { return Plain(s.Path("\xff\xfe\x80"), s.Path("\\xff\\xfe\\x80")); },
     "No such file or directory"},
    {"terminal_title_and_clear_in_a_missing_name",
     [](Scratch& s) {
         return Plain(s.Path("run\x1b]2;OWNED\x07\x1b[2J"),
                      s.Path("run\\x1b]2;OWNED\\x07\\x1b[2J"));
     },
     "No such file or directory"},
    {"c1_csi_in_a_missing_name",
     [](Scratch& s) { return Plain(s.Path("a\xc2\x9b" "2J"), s.Path("a\\u009b2J")); },
     "No such file or directory"},
    // The name's bytes reach the system as given: a file by such a name is found, and refused.
    {"newline_in_a_regular_file_name",
     [](Scratch& s) { return RegularFileAt(s, "two\nlines", "two\\x0alines"); },
     "not a serial device"},
    {"non_utf8_regular_file_name",
     [](Scratch& s) { return RegularFileAt(s, "\xff\xfe\x80", "\\xff\\xfe\\x80"); },
     "not a serial device"},
};

// What every odd-input test does around its run: the row's input made and watched, and at the
// end the check that it was left alone.
template <typename Row>
class OddInputTest : public ::testing::TestWithParam<Row> {
protected:
    void MakeInput() {
        made = this->GetParam().make(s);
        before = made.unchanged.empty() ? "" : ReadAll(made.unchanged);
        if (!made.mustNotOpen.empty()) {
            ASSERT_TRUE(watch.Watch(made.mustNotOpen));
        }
    }

    // quorvel-send's exit status with args, and all it said; a hang fails the test.
    int RunSender(const std::vector<std::string>& args, std::string& said) {
        CChildProcess child;
        if (!child.Start(QUORVEL_SEND_PATH, args)) {
            ADD_FAILURE() << "quorvel-send did not start";
            return -2;
        }
        const int status = child.Wait(RUN_BOUND);
        said = child.Out() + child.Err();
        EXPECT_NE(status, -1) << "quorvel-send hung on " << this->GetParam().name;
        return status;
    }

    // Init on port and a transfer asked for, which the engine must refuse and stay idle, with
    // every descriptor it opened closed again; how it ended.
    TransferResult EngineRefuses(CDownloader& engine, CRecordingOwner& owner,
                                 const std::string& port) {
        int nStarted = -1;
        int nDescriptorsBefore = 0;
        Bounded(this->GetParam().name, [&] {
            engine.Init(&owner, port.c_str());
            nDescriptorsBefore = OpenDescriptorCount();
            nStarted = engine.StartTransfer();
        });
        EXPECT_EQ(nStarted, 0);
        EXPECT_TRUE(engine.IsIdle());
        EXPECT_FALSE(engine.HoldsImage());
        EXPECT_EQ(OpenDescriptorCount(), nDescriptorsBefore) << "a descriptor was left open";
        return engine.LastResult();
    }

    // The watch first: reading the file back opens it.
    void ExpectLeftAlone() {
        if (!made.mustNotOpen.empty()) {
            EXPECT_EQ(watch.Seen(), 0) << made.mustNotOpen << " was opened";
        }
        if (!made.unchanged.empty()) {
            EXPECT_EQ(ReadAll(made.unchanged), before) << "written into";
        }
        if (!made.fifo.empty()) {
            EXPECT_TRUE(s.FifoEmpty()) << "bytes were written into the FIFO";
        }
    }

    Scratch s;
    Made made;
    std::string before;
    COpenWatch watch;
};

class OddPorts : public OddInputTest<OddPort> {};

TEST_P(OddPorts, SenderRefusesWithTheReasonAndExit4) {
    const OddPort& c = GetParam();
    const std::string image = s.files.WriteImage("good.auc", CTestImages::Pattern(3000));
    ASSERT_NO_FATAL_FAILURE(MakeInput());

    std::string said;
    EXPECT_EQ(RunSender({"--port", made.name, image}, said), EXIT_PORT_UNUSABLE) << said;
    EXPECT_NE(said.find(made.Shown() + " Open Error!"), std::string::npos) << said;
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    EXPECT_TRUE(SafeForATerminal(said)) << said;
    ExpectLeftAlone();
}

TEST_P(OddPorts, EngineRefusesWithTheReasonAndStaysIdle) {
    const OddPort& c = GetParam();
    const std::string image = s.files.WriteImage("good.auc", CTestImages::Pattern(3000));
    ASSERT_NO_FATAL_FAILURE(MakeInput());

    CRecordingOwner owner;
    owner.strFilePath = image;
    owner.strPort = made.name;
    CDownloader engine;
    const TransferResult result = EngineRefuses(engine, owner, made.name);
    EXPECT_EQ(result.outcome, TransferOutcome::PortNotOpen);
    EXPECT_EQ(result.strMessage, made.name + " Open Error!");
    EXPECT_NE(result.strDetail.find(c.reason), std::string::npos) << result.strDetail;
    // The window's way of saying it: a box for Init's open and one for the transfer's.
    int nBoxes = 0;
    for (const std::string& box : owner.Boxes()) nBoxes += box == made.name + " Open Error!";
    EXPECT_EQ(nBoxes, 2);
    ExpectLeftAlone();
    engine.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(BadInput, OddPorts, ::testing::ValuesIn(ODD_PORTS),
                         [](const ::testing::TestParamInfo<OddPort>& row) {
                             return std::string(row.param.name);
                         });

// --- odd images ------------------------------------------------------------------------------

struct OddImage {
    const char* name;
    std::function<Made(Scratch&)> make;
    const char* message;      // the refusal the user sees
    const char* reason;       // the system's cause beside it, or nullptr when none is asserted
    bool bUnreadableByModes;  // only a user whom file modes bind can see this refusal
};

void PrintTo(const OddImage& c, std::ostream* os) {
    *os << c.name;
}

constexpr std::uint32_t TWO_GB_DATA = 0x80000000u - IMAGE_HEADER_SIZE;

const std::vector<OddImage> ODD_KINDS = {
    // Opening a FIFO or a device is itself an act (a writer is let go, a line's modem signals
    // are raised): the kind is known before anything is opened.
    {"fifo",
     [](Scratch& s) {
         const std::string path = s.Fifo("image.auc");
         return Made{path, path, "", path, ""};
     },
     MSG_OPEN_ERROR, "not a regular file", false},
    {"directory",
     [](Scratch& s) {
         mkdir(s.Path("image.auc").c_str(), 0700);
         return Made{s.Path("image.auc"), s.Path("image.auc"), "", "", ""};
     },
     MSG_OPEN_ERROR, "Is a directory", false},
    {"symlink_to_dev_zero",
     [](Scratch& s) {
         symlink("/dev/zero", s.Path("zero.auc").c_str());
         return Plain(s.Path("zero.auc"));
     },
     MSG_OPEN_ERROR, "not a regular file", false},
    {"symlink_to_a_terminal",
     [](Scratch& s) {
         symlink(s.terminal.SlavePath().c_str(), s.Path("tty.auc").c_str());
         return Made{s.Path("tty.auc"), s.terminal.SlavePath(), "", "", ""};
     },
     MSG_OPEN_ERROR, "not a regular file", false},
    {"unreadable_file",
     [](Scratch& s) {
         const std::string path = s.files.WriteImage("locked.auc", CTestImages::Pattern(100));
         chmod(path.c_str(), 0);
         return Plain(path);
     },
     MSG_OPEN_ERROR, "Permission denied", true},
    {"sparse_2gb_of_zeros",
     [](Scratch& s) {
         const std::string path = s.Path("zeros.auc");
         const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         if (fd < 0 || ftruncate(fd, 0x80000000LL) != 0) ADD_FAILURE() << "no sparse file";
         if (fd >= 0) close(fd);
         return Plain(path);
     },
     MSG_BAD_MAGIC, nullptr, false},
    {"sparse_2gb_with_its_size_in_the_header",
     [](Scratch& s) {
         return Plain(s.files.WriteSparse("large.auc", MAGIC_IRD_UPGRADE, TWO_GB_DATA));
     },
     MSG_TOO_LARGE, nullptr, false},
};

// The odd kinds above, then every image the front ends refuse for its content (a size field
// that disagrees with the length among them), from the one table of those.
std::vector<OddImage> OddImageRows() {
    std::vector<OddImage> rows = ODD_KINDS;
    for (const RefusalCase& c : ImageRefusalCases()) {
        rows.push_back({c.name, [make = c.make](Scratch& s) { return Plain(make(s.files)); },
                        c.message, nullptr, false});
    }
    return rows;
}

class OddImages : public OddInputTest<OddImage> {
protected:
    void SetUp() override {
        if (GetParam().bUnreadableByModes && geteuid() == 0)
            GTEST_SKIP() << "running as root, which file modes do not bind: an unreadable file "
                            "cannot be made";
    }

    CPtyPair port;
};

TEST_P(OddImages, SenderRefusesWithTheMessageAndExit3) {
    const OddImage& c = GetParam();
    ASSERT_TRUE(port.Ok());
    ASSERT_NO_FATAL_FAILURE(MakeInput());

    std::string said;
    EXPECT_EQ(RunSender({"--port", port.SlavePath(), made.name}, said), EXIT_IMAGE_REFUSED) << said;
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    if (c.reason != nullptr) {
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    }
    ExpectLeftAlone();
    // Not a byte to the receiver for an image that was refused.
    EXPECT_TRUE(port.ReceiveAll().empty());
}

TEST_P(OddImages, EngineRefusesWithTheMessageAndKeepsNothing) {
    const OddImage& c = GetParam();
    ASSERT_TRUE(port.Ok());
    ASSERT_NO_FATAL_FAILURE(MakeInput());

    CRecordingOwner owner;
    owner.strFilePath = made.name;
    owner.strPort = port.SlavePath();
    // The user, asked again, picks the same file.
    owner.chooser = [&] { return made.name; };
    CDownloader engine;
    const TransferResult result = EngineRefuses(engine, owner, port.SlavePath());
    EXPECT_EQ(result.outcome, TransferOutcome::ImageRefused);
    EXPECT_EQ(result.strMessage, c.message);
    if (c.reason != nullptr) {
        EXPECT_NE(result.strDetail.find(c.reason), std::string::npos);
    }
    const std::vector<std::string> boxes = owner.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes.front(), c.message);
    ExpectLeftAlone();
    EXPECT_TRUE(port.ReceiveAll().empty());
    engine.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(BadInput, OddImages, ::testing::ValuesIn(OddImageRows()),
                         [](const ::testing::TestParamInfo<OddImage>& row) {
                             return std::string(row.param.name);
                         });

// --- side files and outputs ------------------------------------------------------------------

// quorvel-send's exit status with args and what it said; stdout as given.
int Send(const std::vector<std::string>& args, std::string& said,
         CChildProcess::Output output = CChildProcess::Output::Pipe, long* pPeakKb = nullptr) {
    CChildProcess child;
    if (!child.Start(QUORVEL_SEND_PATH, args, output)) {
        ADD_FAILURE() << "quorvel-send did not start";
        return -2;
    }
    const int status = child.Wait(RUN_BOUND);
    said = child.Out() + child.Err();
    if (pPeakKb != nullptr) *pPeakKb = child.PeakRssKb();
    return status;
}

// A side file that is in truth the image or the port: refused before anything is opened.
struct ClashRow {
    const char* name;
    // The arguments besides --port PORT and the image; image: its path, port: the line's.
    std::function<std::vector<std::string>(Scratch&, const std::string& image,
                                           const std::string& port)>
        args;
    const char* reason;
};

void PrintTo(const ClashRow& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<ClashRow> CLASH_ROWS = {
    {"trace_file_is_the_image",
     [](Scratch&, const std::string& image, const std::string&) {
         return std::vector<std::string>{"--trace-file", image};
     },
     "--trace-file"},
    {"log_is_the_image",
     [](Scratch&, const std::string& image, const std::string&) {
         return std::vector<std::string>{"--log", image};
     },
     "--log"},
    {"log_is_a_hard_link_to_the_image",
     [](Scratch& s, const std::string& image, const std::string&) {
         link(image.c_str(), s.Path("hard.log").c_str());
         return std::vector<std::string>{"--log", s.Path("hard.log")};
     },
     "--log"},
    {"trace_file_is_a_symlink_to_the_image",
     [](Scratch& s, const std::string& image, const std::string&) {
         symlink(image.c_str(), s.Path("trace.txt").c_str());
         return std::vector<std::string>{"--trace-file", s.Path("trace.txt")};
     },
     "--trace-file"},
    {"log_is_the_image_by_another_path",
     [](Scratch& s, const std::string& image, const std::string&) {
         return std::vector<std::string>{"--log",
                                         s.Path(".") + image.substr(image.rfind('/'))};
     },
     "--log"},
    {"record_is_the_image",
     [](Scratch&, const std::string& image, const std::string&) {
         return std::vector<std::string>{"--record", image};
     },
     "--record"},
    {"log_is_the_port",
     [](Scratch&, const std::string&, const std::string& port) {
         return std::vector<std::string>{"--log", port};
     },
     "is the port"},
    {"trace_file_and_log_are_one_file",
     [](Scratch& s, const std::string&, const std::string&) {
         return std::vector<std::string>{"--trace-file", s.Path("run.txt"), "--log",
                                         s.Path("run.txt")};
     },
     "--log"},
};

class SideFileClash : public ::testing::TestWithParam<ClashRow> {};

TEST_P(SideFileClash, RefusedWithExit64BeforeAnythingIsOpened) {
    Scratch s;
    CPtyPair port;
    ASSERT_TRUE(port.Ok());
    const std::string image = s.files.WriteImage("up.auc", CTestImages::Pattern(3000));
    const std::string before = ReadAll(image);
    std::vector<std::string> args = {"--port", port.SlavePath()};
    for (const std::string& a : GetParam().args(s, image, port.SlavePath())) args.push_back(a);
    args.push_back(image);
    COpenWatch watch;
    ASSERT_TRUE(watch.Watch(image));
    std::string said;
    EXPECT_EQ(Send(args, said), EXIT_USAGE) << said;
    EXPECT_NE(said.find(GetParam().reason), std::string::npos) << said;
    EXPECT_EQ(watch.Seen(), 0) << "the image was opened";
    EXPECT_EQ(ReadAll(image), before) << "the image was written into";
    EXPECT_TRUE(port.ReceiveAll().empty()) << "the port was called";
}

INSTANTIATE_TEST_SUITE_P(BadInput, SideFileClash, ::testing::ValuesIn(CLASH_ROWS),
                         [](const ::testing::TestParamInfo<ClashRow>& row) {
                             return std::string(row.param.name);
                         });

// An earlier run's trace and log are kept: both files are appended to.
TEST(SideFiles, AnExistingTraceAndLogAreAppendedTo) {
    Scratch s;
    CPtyPair port;  // nobody answers: the calls go into the trace
    ASSERT_TRUE(port.Ok());
    const std::string image = s.files.WriteImage("up.auc", CTestImages::Pattern(3000));
    const std::string trace = s.files.WriteRaw("trace.txt", {'e', 'a', 'r', 'l', 'y', '\n'});
    const std::string log = s.files.WriteRaw("run.log", {'e', 'a', 'r', 'l', 'y', '\n'});
    std::string said;
    EXPECT_EQ(Send({"--port", port.SlavePath(), "--wait", "0.2", "--trace-file", trace, "--log",
                    log, image},
                   said),
              EXIT_NO_RESPONSE)
        << said;
    for (const std::string& path : {trace, log}) {
        const std::string text = ReadAll(path);
        EXPECT_EQ(text.rfind("early\n", 0), 0u) << path << ": " << text;
        EXPECT_GT(text.size(), 6u) << path << " got nothing of this run";
    }
}

// Outputs that cannot be written: said at the end, and the status says so.
struct OutputRow {
    const char* name;
    std::vector<std::string> args;  // besides --port, --wait and the image
    CChildProcess::Output output;
    const char* what;  // the output named in the message
};

void PrintTo(const OutputRow& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<OutputRow> OUTPUT_ROWS = {
    {"log_on_a_full_disk", {"--log", "/dev/full"}, CChildProcess::Output::Pipe, "the log"},
    {"trace_file_on_a_full_disk", {"--trace-file", "/dev/full"}, CChildProcess::Output::Pipe,
     "the trace"},
    {"json_report_on_a_full_disk", {"--json"}, CChildProcess::Output::Full, "the report"},
    {"plain_report_on_a_full_disk", {}, CChildProcess::Output::Full, "the report"},
    {"quiet_report_on_a_full_disk_with_a_log", {"--quiet", "--log", "/dev/full"},
     CChildProcess::Output::Pipe, "the log"},
};

class FailedOutput : public ::testing::TestWithParam<OutputRow> {};

TEST_P(FailedOutput, IsSaidAtTheEndAndExits70) {
    Scratch s;
    CPtyPair port;  // nobody answers: --wait ends the run with status 2
    ASSERT_TRUE(port.Ok());
    const std::string image = s.files.WriteImage("up.auc", CTestImages::Pattern(3000));
    std::vector<std::string> args = {"--port", port.SlavePath(), "--wait", "0.2"};
    for (const std::string& a : GetParam().args) args.push_back(a);
    args.push_back(image);
    std::string said;
    EXPECT_EQ(Send(args, said, GetParam().output), EXIT_OUTPUT_FAILED) << said;
    EXPECT_NE(said.find(std::string("could not write ") + GetParam().what), std::string::npos)
        << said;
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(BadInput, FailedOutput, ::testing::ValuesIn(OUTPUT_ROWS),
                         [](const ::testing::TestParamInfo<OutputRow>& row) {
                             return std::string(row.param.name);
                         });

TEST(FailedOutputInfo, InfoOnAFullDiskExits70) {
    Scratch s;
    const std::string image = s.files.WriteImage("up.auc", CTestImages::Pattern(3000));
    for (const bool bJson : {false, true}) {
        std::vector<std::string> args = {"--info", image};
        if (bJson) args.push_back("--json");
        std::string said;
        EXPECT_EQ(Send(args, said, CChildProcess::Output::Full), EXIT_OUTPUT_FAILED) << said;
        EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
    }
}

// --- the image: read once, shared, under a shared lock ---------------------------------------

TEST(ImageReadOnce, SeveralPortsOpenTheImageOnce) {
    Scratch s;
    CPtyPair a, b, c;
    ASSERT_TRUE(a.Ok() && b.Ok() && c.Ok());
    const std::string image = s.files.WriteImage("up.auc", CTestImages::Pattern(3000));
    COpenWatch watch;
    ASSERT_TRUE(watch.Watch(image));
    std::string said;
    EXPECT_EQ(Send({"--port", a.SlavePath() + "," + b.SlavePath() + "," + c.SlavePath(), "--wait",
                    "0.2", image},
                   said),
              EXIT_NO_RESPONSE)
        << said;
    EXPECT_EQ(watch.Seen(), 1) << "the image is read once for the digest and every port";
}

// Thirty-two ports and the largest image: one copy of it in memory, whatever the port count,
// for an ordinary run and for a station (whose every port and unit sends the same image).
struct ReadOnceRow {
    const char* name;
    bool bStation;
};

void PrintTo(const ReadOnceRow& r, std::ostream* os) {
    *os << r.name;
}

class ImageReadOnce32 : public ::testing::TestWithParam<ReadOnceRow> {};

TEST_P(ImageReadOnce32, ThirtyTwoPortsHoldOneImage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory is no figure of the program's own";
#endif
    constexpr int PORTS = 32;
    constexpr long SLACK_KB = 64L * 1024;
    Scratch s;
    std::vector<std::unique_ptr<CPtyPair>> lines;
    std::string ports;
    for (int i = 0; i < PORTS; ++i) {
        lines.push_back(std::make_unique<CPtyPair>());
        ASSERT_TRUE(lines.back()->Ok());
        ports += (i > 0 ? "," : "") + lines.back()->SlavePath();
    }
    // A hole reads as zeros into every page of a buffer, so each copy would count in full; and
    // the test itself stays small: a child started by posix_spawn shares its memory until it
    // execs, and the child's peak counts what this process held then.
    const std::string image =
        s.files.WriteSparse("largest.auc", MAGIC_IRD_UPGRADE, MAX_IMAGE_DATA_SIZE);
    long peakKb = 0;
    if (!GetParam().bStation) {
        std::string said;
        EXPECT_EQ(Send({"--port", ports, "--wait", "0.5", "--quiet", image}, said,
                       CChildProcess::Output::Pipe, &peakKb),
                  EXIT_NO_RESPONSE)
            << said;
    } else {
        CChildProcess station;
        ASSERT_TRUE(station.Start(QUORVEL_SEND_PATH, {"--station", image, "--port", ports},
                                  CChildProcess::Output::Pipe,
                                  {"XDG_DATA_HOME=" + s.files.Dir()}));
        // Every port has called: each has started its transfer of the image.
        for (auto& line : lines)
            EXPECT_FALSE(line->Receive(1, RUN_BOUND).empty()) << line->SlavePath() << " never called";
        station.Signal(SIGTERM);
        EXPECT_EQ(station.Wait(RUN_BOUND), 0) << station.Out() << station.Err();
        peakKb = station.PeakRssKb();
    }
    const long imageKb = (MAX_IMAGE_DATA_SIZE + IMAGE_HEADER_SIZE) / 1024;
    EXPECT_GT(peakKb, imageKb) << "the image was not even read";
    EXPECT_LE(peakKb, imageKb + SLACK_KB) << "peak " << peakKb << " KiB for " << PORTS << " ports";
    std::printf("peak resident memory for %d ports: %ld KiB (image %ld KiB)\n", PORTS, peakKb,
                imageKb);
}

INSTANTIATE_TEST_SUITE_P(Runs, ImageReadOnce32,
                         ::testing::Values(ReadOnceRow{"Send", false}, ReadOnceRow{"Station", true}),
                         [](const ::testing::TestParamInfo<ReadOnceRow>& row) {
                             return std::string(row.param.name);
                         });

struct LockRow {
    const char* name;
    int lock;        // what another program holds on the image
    int exitStatus;  // the sender's status (nobody answers: 2 when it runs)
};

void PrintTo(const LockRow& c, std::ostream* os) {
    *os << c.name;
}

const LockRow LOCK_ROWS[] = {
    {"another_reader_shared_lock", LOCK_SH, EXIT_NO_RESPONSE},
    {"a_writer_exclusive_lock", LOCK_EX, EXIT_IMAGE_REFUSED},
};

class ImageLock : public ::testing::TestWithParam<LockRow> {};

TEST_P(ImageLock, ReadersShareTheImageAWriterKeepsItOut) {
    Scratch s;
    CPtyPair port;
    ASSERT_TRUE(port.Ok());
    const std::string image = s.files.WriteImage("up.auc", CTestImages::Pattern(3000));
    const int holder = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, GetParam().lock | LOCK_NB), 0);
    std::string said;
    EXPECT_EQ(Send({"--port", port.SlavePath(), "--wait", "0.2", image}, said),
              GetParam().exitStatus)
        << said;
    if (GetParam().exitStatus == EXIT_IMAGE_REFUSED) {
        EXPECT_NE(said.find("another program holds"), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("no_worker"), std::string::npos) << said;
    close(holder);
}

INSTANTIATE_TEST_SUITE_P(BadInput, ImageLock, ::testing::ValuesIn(LOCK_ROWS),
                         [](const ::testing::TestParamInfo<LockRow>& row) {
                             return std::string(row.param.name);
                         });

// --- a name flipped between two kinds while it is opened --------------------------------------

// A symbolic link that keeps changing between something to open and a FIFO: whatever the
// opener checks of the name, what it opens must be of the kind it checked. Each opener runs many
// times while the link flips; the FIFO must never be opened, and both ends of the flip must have
// been met (or the race was not run at all).
struct FlipRow {
    const char* name;
    // Makes the wanted target; returns its path.
    std::function<std::string(Scratch&, CPtyPair&)> target;
    // One open by the name: true when it opened (and closed again).
    std::function<bool(const std::string&)> open;
};

void PrintTo(const FlipRow& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<FlipRow> FLIP_ROWS = {
    {"image",
     [](Scratch& s, CPtyPair&) { return s.files.WriteImage("real.auc", CTestImages::Pattern(100)); },
     [](const std::string& name) {
         CImageFile file;
         return file.Open(name) == 1;
     }},
    {"port", [](Scratch&, CPtyPair& line) { return line.SlavePath(); },
     [](const std::string& name) {
         CComPort port;
         port.SetMessageHandler([](const std::string&, const std::string&) {});
         const int opened = port.Open(name.c_str(), "115200,N,8,1");
         port.Close();
         return opened == 1;
     }},
};

class FlippedName : public ::testing::TestWithParam<FlipRow> {};

TEST_P(FlippedName, OpensOnlyWhatItCheckedNeverTheFifo) {
    Scratch s;
    CPtyPair line;
    ASSERT_TRUE(line.Ok());
    const std::string target = GetParam().target(s, line);
    const std::string fifo = s.Fifo("pipe");
    ASSERT_FALSE(fifo.empty());
    const std::string name = s.Path("flipping");
    // Two ready links, renamed in turn over the name: the name is always one of them.
    const std::string toTarget = s.Path("to_target");
    const std::string toFifo = s.Path("to_fifo");
    COpenWatch watch;
    ASSERT_TRUE(watch.Watch(fifo));
    std::atomic<bool> bStop{false};
    std::atomic<int> nFlips{0};
    std::thread flipper([&] {
        for (bool bFifo = false; !bStop.load(); bFifo = !bFifo) {
            const std::string& from = bFifo ? toFifo : toTarget;
            symlink(bFifo ? fifo.c_str() : target.c_str(), from.c_str());
            rename(from.c_str(), name.c_str());
            ++nFlips;
        }
    });
    // The name exists and flips before the opens begin; they go on until both ends were met.
    while (nFlips.load() < 2) std::this_thread::yield();
    int nOpened = 0;
    int nRefused = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; (i < 3000 || nOpened == 0 || nRefused == 0) &&
                    std::chrono::steady_clock::now() < until;
         ++i) {
        if (GetParam().open(name))
            ++nOpened;
        else
            ++nRefused;
    }
    bStop = true;
    flipper.join();
    EXPECT_EQ(watch.Seen(), 0) << "the FIFO was opened";
    EXPECT_TRUE(s.FifoEmpty());
    EXPECT_GT(nOpened, 0);
    EXPECT_GT(nRefused, 0);
}

INSTANTIATE_TEST_SUITE_P(BadInput, FlippedName, ::testing::ValuesIn(FLIP_ROWS),
                         [](const ::testing::TestParamInfo<FlipRow>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
