// The sender's reporter on its own: what it writes, in which order, and what its writer costs.
#include "cli/console_reporter.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/sender_timings.h"
#include "output_lines.h"

namespace {

using Clock = std::chrono::steady_clock;

// A file of the test's own; several FILE objects may write to it, each with its own buffer, as
// stdout and stderr do when both go to one pipe (2>&1).
class CSharedFile {
public:
    CSharedFile() {
        char path[] = "/tmp/quorvel-reporter-XXXXXX";
        m_fd = mkstemp(path);
        if (m_fd >= 0) unlink(path);
    }
    ~CSharedFile() {
        for (std::FILE* f : m_files) std::fclose(f);
        if (m_fd >= 0) close(m_fd);
    }
    // One more writer of the file, fully buffered like a pipe's stdout.
    std::FILE* Writer() {
        const int fd = dup(m_fd);
        if (fd < 0) return nullptr;
        fcntl(fd, F_SETFL, O_APPEND);
        std::FILE* f = fdopen(fd, "a");
        if (f == nullptr) return nullptr;
        setvbuf(f, nullptr, _IOFBF, 1 << 16);
        m_files.push_back(f);
        return f;
    }
    std::string Text() const {
        std::string text;
        char chunk[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = pread(m_fd, chunk, sizeof chunk, at)) > 0) {
            text.append(chunk, static_cast<size_t>(n));
            at += n;
        }
        return text;
    }

private:
    int m_fd = -1;
    std::vector<std::FILE*> m_files;
};

TransferEvent Packet(std::uint32_t index) {
    TransferEvent e;
    e.nKind = TransferEvent::EVENT_PACKET;
    e.nPacket = index;
    e.nLength = 1021;
    return e;
}

TransferEvent Message(const std::string& text, bool bRefusal = false) {
    TransferEvent e;
    e.nKind = TransferEvent::EVENT_MESSAGE;
    e.strText = text;
    e.bRefusal = bRefusal;
    return e;
}

// Several ports' engines report, each a packet every few tens of microseconds (slower than
// the writer writes them): every record reaches the output in the order each port reported it,
// the messages among them all, and the writer takes the queue in batches, a few times per
// batch interval, not once per event or per port.
TEST(ConsoleReporter, ManyPortsProgressInOrderInBatchesMessagesNeverLeftOut) {
    constexpr int PORTS = 4;
    constexpr std::uint32_t PACKETS = 2000;
    constexpr std::uint32_t MESSAGE_EVERY = 500;
    CSharedFile file;
    std::FILE* out = file.Writer();
    std::FILE* err = file.Writer();
    ASSERT_TRUE(out && err);
    std::vector<std::string> ports;
    for (int p = 0; p < PORTS; ++p) ports.push_back("port" + std::to_string(p));

    const auto start = Clock::now();
    CConsoleReporter reporter(ReportMode::Json, ports, out, err, {}, "0");
    std::vector<std::thread> engines;
    for (int p = 0; p < PORTS; ++p) {
        engines.emplace_back([&reporter, p] {
            for (std::uint32_t i = 0; i < PACKETS; ++i) {
                reporter.Report(p, Packet(i));
                if (i % MESSAGE_EVERY == 0)
                    reporter.Report(p, Message("note " + std::to_string(i)));
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    for (std::thread& t : engines) t.join();
    reporter.Close();
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::map<std::string, std::vector<std::uint32_t>> packets;
    std::map<std::string, std::vector<std::string>> messages;
    const std::regex packet(R"re("port":"(port\d)","event":"packet","index":(\d+))re");
    const std::regex message(R"re("port":"(port\d)","event":"message","text":"([^"]*)")re");
    for (const std::string& line : Lines(file.Text())) {
        std::smatch m;
        if (std::regex_search(line, m, packet)) {
            packets[m[1]].push_back(static_cast<std::uint32_t>(std::stoul(m[2])));
        } else if (std::regex_search(line, m, message)) {
            messages[m[1]].push_back(m[2]);
        }
    }
    std::uint64_t nWritten = 0;
    for (int p = 0; p < PORTS; ++p) {
        const std::string name = ports[static_cast<size_t>(p)];
        std::vector<std::string> expected;
        for (std::uint32_t i = 0; i < PACKETS; i += MESSAGE_EVERY)
            expected.push_back("note " + std::to_string(i));
        EXPECT_EQ(messages[name], expected) << name;
        const std::vector<std::uint32_t>& got = packets[name];
        for (size_t k = 1; k < got.size(); ++k)
            ASSERT_LT(got[k - 1], got[k]) << name << " out of order at " << k;
        nWritten += got.size();
    }
    // Progress may be left out when the writer falls behind, but never without a count.
    EXPECT_EQ(nWritten + reporter.Dropped(), std::uint64_t{PORTS} * PACKETS);

    // A take is due to the interval's end, to a message (urgent), to a queue half full, or to
    // the close: whatever the machine's speed, that many and no more.
    const double intervalMs =
        std::chrono::duration<double, std::milli>(WRITER_BATCH_INTERVAL).count();
    const std::uint64_t nMessages = PORTS * ((PACKETS + MESSAGE_EVERY - 1) / MESSAGE_EVERY);
    const std::uint64_t nHalfFull = PORTS * PACKETS / (CConsoleReporter::QUEUE_CAPACITY / 2);
    const double bound = 2 + elapsedMs / intervalMs + static_cast<double>(nMessages + nHalfFull);
    EXPECT_LE(static_cast<double>(reporter.WriterWakes()), bound)
        << "over " << elapsedMs << " ms for " << nWritten << " records";
}

// stdout and stderr on one pipe (2>&1), each with a buffer of its own: a batch's lines come out
// in the order they were reported, although each stream writes its part only when it must.
TEST(ConsoleReporter, LinesOfTwoStreamsOnOneFileKeepTheirOrder) {
    CSharedFile file;
    std::FILE* out = file.Writer();
    std::FILE* err = file.Writer();
    ASSERT_TRUE(out && err);
    {
        CConsoleReporter reporter(ReportMode::Plain, {"p"}, out, err, {}, "0");
        TransferEvent totals;
        totals.nKind = TransferEvent::EVENT_TOTALS;
        totals.nTotalBytes = 2042;
        totals.nPackets = 2;
        totals.strText = "00:01";
        reporter.Report(0, totals);
        reporter.Report(0, Message("first refusal", true));
        reporter.Report(0, Message("a note"));
        reporter.Report(0, Message("second refusal", true));
        reporter.Report(0, Message("last note"));
        reporter.Close();
    }
    const std::vector<std::string> expected = {
        "Image: 2042 bytes in 2 packets, expected time 00:01",
        "first refusal",
        "a note",
        "second refusal",
        "last note",
    };
    EXPECT_EQ(Lines(file.Text()), expected) << file.Text();
}



// --- outputs that cannot be written ---------------------------------------------------------

struct OutputRow {
    const char* name;
    ReportMode mode;
    const char* where;  // "out", "trace" or "log": the stream that goes to the failing file
    int err;            // the failure kept for that file, 0: none (the reader went away)
};

void PrintTo(const OutputRow& row, std::ostream* os) {
    *os << row.name;
}

const OutputRow OUTPUT_ROWS[] = {
    {"plain_report_on_a_full_disk", ReportMode::Plain, "out", ENOSPC},
    {"json_report_on_a_full_disk", ReportMode::Json, "out", ENOSPC},
    {"log_on_a_full_disk", ReportMode::Quiet, "log", ENOSPC},
    {"trace_on_a_full_disk", ReportMode::Quiet, "trace", ENOSPC},
    {"report_to_a_reader_gone_away", ReportMode::Plain, "pipe", 0},
};

class OutputFailure : public ::testing::TestWithParam<OutputRow> {};

TEST_P(OutputFailure, IsKeptForTheEndUnlessNobodyReads) {
    const OutputRow& row = GetParam();
    signal(SIGPIPE, SIG_IGN);  // as the sender has it: a reader gone is an EPIPE, no signal
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    int pipeFds[2] = {-1, -1};
    std::FILE* gone = nullptr;
    if (std::string(row.where) == "pipe") {
        ASSERT_EQ(pipe(pipeFds), 0);
        close(pipeFds[0]);
        gone = fdopen(pipeFds[1], "w");
        ASSERT_NE(gone, nullptr);
    }
    std::FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    std::FILE* failing = gone != nullptr ? gone : full;
    const std::string where = row.where;
    CConsoleReporter::Extras extras;
    if (where == "trace") extras.trace = failing;
    if (where == "log") extras.log = failing;
    std::FILE* out = where == "out" || where == "pipe" ? failing : sink;
    {
        CConsoleReporter reporter(row.mode, {"/dev/ttyX"}, out, sink, extras, "1");
        TransferEvent start;
        start.nKind = TransferEvent::EVENT_START;
        start.strText = "image.auc";
        reporter.Report(0, start);
        TransferEvent sent;
        sent.nKind = TransferEvent::EVENT_SENT;
        sent.nCode = 0xE1;
        reporter.Report(0, sent);
        reporter.Report(0, Message("a line in every mode"));
        reporter.Close();
        const auto failures = reporter.WriteFailures();
        if (row.err == 0) {
            EXPECT_TRUE(failures.empty());
        } else {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].first, failing);
            EXPECT_EQ(failures[0].second, row.err);
        }
    }
    std::fclose(full);
    std::fclose(sink);
    if (gone != nullptr) std::fclose(gone);
}

INSTANTIATE_TEST_SUITE_P(Rows, OutputFailure, ::testing::ValuesIn(OUTPUT_ROWS),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
