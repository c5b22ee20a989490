// The embedded record: rows written through the writer thread and read back, the file's
// settings and schema, the marking of transfers a killed run left, and the history listing.

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "record/flash_history.h"
#include "record/flash_record.h"
#include "record/record_host.h"
#include "record/record_schema.h"
#include "record_fixture.h"

using namespace std::chrono_literals;

namespace {

// Only the port and, if given, the file vary. The start time is left as FlashStart makes it, so a
// test that depends on times sets tStart itself. The literals here are compared one by one in
// BeginThenEndIsOneRowWithEveryField, so change both together.
FlashStart SomeStart(const std::string& port, const std::string& file = "main.auc") {
    FlashStart s;
    s.strPort = port;
    s.strAdapter = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    s.strImageFile = file;
    s.strImageKind = FLASH_KIND_IRD;
    s.nDataSize = 40840;
    s.strSha256 = std::string(64, 'a');
    return s;
}

// The word picks the message and the acknowledged count, 41 of 41 for "success" and 17 of 41 for
// anything else, but the exit code is taken as given. The caller keeps the two in step: "success"
// with 0, "fail" with 1.
FlashEnd SomeEnd(const std::string& word, int code) {
    FlashEnd e;
    e.strOutcome = word;
    e.nExitCode = code;
    e.strMessage = word == "success" ? "Download end successfully." : "Download Fail.";
    e.nPackets = 41;
    e.nAcknowledged = word == "success" ? 41 : 17;
    // The three counters below differ from each other, so a mix-up of their columns shows when the
    // row is read back.
    e.nRefused = 2;
    e.nUnrecognised = 3;
    e.nSilentWaits = 1;
    e.dSeconds = 4.25;
    return e;
}

// A failed read is reported with EXPECT because a function that returns a value cannot use ASSERT.
// The test then goes on with whatever rows were filled in, so callers check the size before they
// index.
std::vector<FlashRow> ReadAll(const std::string& file, const HistoryQuery& q = {}) {
    std::vector<FlashRow> rows;
    std::string error;
    EXPECT_EQ(ReadFlashHistory(file, q, rows, error), 1) << error;
    return rows;
}

// Reads one value straight from the file, past the library.
std::string Scalar(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // Stays "<error>" when the open, the prepare or the step fails, or when no row comes back; an
    // SQL NULL gives an empty string instead. The read-only open keeps a missing file from being
    // created by the check itself.
    std::string out = "<error>";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            // SQLite turns a number into text here, so a count of 0 comes back as "0". The pointer
            // belongs to the statement, so the text is copied into out before the finalize.
            const unsigned char* t = sqlite3_column_text(st, 0);
            out = t ? reinterpret_cast<const char*>(t) : "";
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// Changes the file over a connection of its own, for states the library would not write itself. It
// returns void so that ASSERT can be used, but a failed open leaves only this helper and the
// calling test carries on.
void ExecOn(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

}  // namespace

using FlashRecordFile = RecordDir;

TEST_F(FlashRecordFile, BeginThenEndIsOneRowWithEveryField) {
    std::string file = Path("r.sqlite");
    std::string error;
    auto rec = CFlashRecord::Open(file, error, "bench-3");
    ASSERT_TRUE(rec) << error;
    // Taken before Begin, so the row's start cannot be earlier. The check further down allows one
    // second of slack.
    auto before = std::chrono::system_clock::now();
    std::string id = rec->Begin(SomeStart("/dev/ttyUSB0"));
    // Begin hands the row to the writer thread and returns its id at once. Without this wait the
    // read that follows could find no row.
    ASSERT_EQ(rec->WaitCommitted(10s), 1) << rec->LastError();
    // Committed as started before the transfer ends: a kill now leaves this row.
    auto started = ReadAll(file);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].strState, FLASH_STATE_STARTED);
    EXPECT_EQ(started[0].strEnded, "");
    rec->End(id, SomeEnd("success", 0));
    ASSERT_EQ(rec->WaitCommitted(10s), 1) << rec->LastError();

    auto rows = ReadAll(file);
    ASSERT_EQ(rows.size(), 1u);
    const FlashRow& r = rows[0];
    EXPECT_EQ(r.strId, id);
    // 32 hex digits and 4 hyphens in groups of 8-4-4-4-12. Index 14 is the first digit after the
    // second hyphen, which holds the UUID version.
    EXPECT_EQ(r.strId.size(), 36u);
    EXPECT_EQ(r.strId[14], '4');  // a random UUID
    EXPECT_EQ(r.strState, FLASH_STATE_ENDED);
    EXPECT_EQ(r.strStation, "bench-3");
    EXPECT_EQ(r.strPort, "/dev/ttyUSB0");
    EXPECT_EQ(r.strAdapter, "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    EXPECT_EQ(r.strImageFile, "main.auc");
    EXPECT_EQ(r.strImageKind, "IRD upgrade");
    EXPECT_EQ(r.nDataSize, 40840u);
    EXPECT_EQ(r.strSha256, std::string(64, 'a'));
    EXPECT_EQ(r.strOutcome, "success");
    EXPECT_EQ(r.nExitCode, 0);
    EXPECT_EQ(r.strMessage, "Download end successfully.");
    EXPECT_EQ(r.nPackets, 41u);
    EXPECT_EQ(r.nAcknowledged, 41u);
    EXPECT_EQ(r.nRefused, 2u);
    EXPECT_EQ(r.nUnrecognised, 3u);
    EXPECT_EQ(r.nSilentWaits, 1u);
    EXPECT_DOUBLE_EQ(r.dSeconds, 4.25);
    // UTC, as the clock was when Begin and End ran.
    EXPECT_GE(r.strStarted, FormatRecordTime(before - 1s));
    // Comparing text is comparing times here, because the format has a fixed width, runs from year
    // to millisecond and is always UTC.
    EXPECT_LE(r.strStarted, r.strEnded);
    EXPECT_EQ(r.strStarted.back(), 'Z');
}

TEST_F(FlashRecordFile, StationDefaultsToTheHostName) {
    std::string file = Path("r.sqlite");
    std::string error;
    auto rec = CFlashRecord::Open(file, error);
    ASSERT_TRUE(rec) << error;
    rec->Record(SomeStart("/dev/pts/4"), SomeEnd("success", 0));
    ASSERT_EQ(rec->WaitCommitted(10s), 1);
    char host[256] = {};
    // One byte less than the zeroed buffer is offered, so the name is terminated even if
    // gethostname cuts it short.
    gethostname(host, sizeof host - 1);
    auto rows = ReadAll(file);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].strStation, host);
}

TEST_F(FlashRecordFile, FileIsWalWithTheLatestSchemaAndMigratesOnce) {
    std::string file = Path("sub/dir/r.sqlite");  // folders made as needed
    std::string error;
    for (int round = 0; round < 2; ++round) {
        // The record closes at the end of each round, so the second round opens a finished file
        // whose schema is already in place.
        auto rec = CFlashRecord::Open(file, error);
        ASSERT_TRUE(rec) << error;
    }
    EXPECT_EQ(Scalar(file, "PRAGMA journal_mode"), "wal");
    // The concatenation shows every row of the table: a migration run again that added its version
    // once more would give two numbers joined by a comma. Exactly one row with the latest version
    // must be there.
    EXPECT_EQ(Scalar(file, "SELECT group_concat(version) FROM schema_version"),
              std::to_string(LatestRecordVersion()));
    EXPECT_EQ(Scalar(file, "SELECT COUNT(*) FROM transfers"), "0");
}

TEST_F(FlashRecordFile, FileOfANewerSchemaIsRefusedUntouched) {
    std::string file = Path("r.sqlite");
    std::string error;
    // The opened record is a temporary that is gone after this statement, so the version is added
    // to a closed file. The table then holds both the latest version and the one after it, and the
    // higher one has to decide.
    ASSERT_TRUE(CFlashRecord::Open(file, error)) << error;
    ExecOn(file, "INSERT INTO schema_version VALUES (" +
                     std::to_string(LatestRecordVersion() + 1) + ")");
    EXPECT_FALSE(CFlashRecord::Open(file, error));
    EXPECT_NE(error.find("newer version"), std::string::npos) << error;
}

TEST_F(FlashRecordFile, WhatCannotHoldARecordIsRefused) {
    std::string file = Path("notes.txt");
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("a text file, no database at all, and long enough to have a header of sorts\n", f);
    std::fclose(f);
    std::string error;
    EXPECT_FALSE(CFlashRecord::Open(file, error));
    EXPECT_FALSE(error.empty());
    // Cleared so that the check after the next open proves that this open set the text, not the
    // one before it.
    error.clear();
    // A plain file where a folder should be.
    EXPECT_FALSE(CFlashRecord::Open(file + "/r.sqlite", error));
    EXPECT_FALSE(error.empty());
}

TEST_F(FlashRecordFile, AnEndWithoutItsStartIsSaidAndTheOthersStay) {
    std::string file = Path("r.sqlite");
    std::string error;
    auto rec = CFlashRecord::Open(file, error);
    ASSERT_TRUE(rec) << error;
    rec->Record(SomeStart("/dev/pts/1"), SomeEnd("success", 0));
    // A well-formed id that no Begin returned, queued between two good records so that its effect
    // on both neighbours can be seen.
    rec->End("00000000-0000-4000-8000-000000000000", SomeEnd("fail", 1));
    rec->Record(SomeStart("/dev/pts/2"), SomeEnd("success", 0));
    // One wait answers for everything queued since the last one, so a single bad end makes it 0
    // although both other records are stored.
    EXPECT_EQ(rec->WaitCommitted(10s), 0);
    EXPECT_NE(rec->LastError().find("No started transfer"), std::string::npos) << rec->LastError();
    // Two rows mean that the bad end neither undid its neighbours nor made a row of its own.
    EXPECT_EQ(ReadAll(file).size(), 2u);
    // Said once; what comes after commits normally.
    rec->Record(SomeStart("/dev/pts/3"), SomeEnd("success", 0));
    EXPECT_EQ(rec->WaitCommitted(10s), 1);
}

TEST_F(FlashRecordFile, ManyThreadsRecordingAtOnceLoseNothing) {
    std::string file = Path("r.sqlite");
    std::string error;
    auto rec = CFlashRecord::Open(file, error);
    ASSERT_TRUE(rec) << error;
    // Eight threads with 25 units each give 200 rows. Units 0, 5, 10, 15 and 20 of each thread
    // fail, which leaves 20 passes a thread and 160 in all, the 4/5 checked at the end.
    constexpr int kPorts = 8, kUnits = 25;
    std::vector<std::thread> lines;
    for (int p = 0; p < kPorts; ++p) {
        // The port number is captured by value because the loop goes on changing it. The record is
        // shared by reference, which holds because all threads are joined before it goes out of
        // scope.
        lines.emplace_back([&, p] {
            for (int u = 0; u < kUnits; ++u) {
                std::string id = rec->Begin(SomeStart("/dev/pts/" + std::to_string(p)));
                rec->End(id, SomeEnd(u % 5 ? "success" : "fail", u % 5 ? 0 : 1));
                // The station's rule: the row is committed before the next unit starts.
                ASSERT_EQ(rec->WaitCommitted(10s), 1);
            }
        });
    }
    for (auto& t : lines) t.join();
    auto rows = ReadAll(file);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kPorts * kUnits));
    int passed = 0;
    for (const FlashRow& r : rows) {
        EXPECT_EQ(r.strState, FLASH_STATE_ENDED);
        passed += r.strOutcome == "success";
    }
    EXPECT_EQ(passed, kPorts * kUnits * 4 / 5);
}

TEST_F(FlashRecordFile, StartedRowsOfGoneWritersAreMarkedInterruptedAtOpen) {
    std::string file = Path("r.sqlite");
    std::string error;
    // Three rows are left started: gone and mine under bench-1, other under bench-2. The writer
    // column is then rewritten by hand, as a process id and a start time joined by a slash, to
    // play writers that no longer run.
    std::string mine, other, gone;
    {
        auto rec = CFlashRecord::Open(file, error, "bench-1");
        ASSERT_TRUE(rec) << error;
        gone = rec->Begin(SomeStart("/dev/pts/1"));
        mine = rec->Begin(SomeStart("/dev/pts/2"));
        // One wait covers both starts. The record then closes without an End, which leaves the
        // rows in the started state as a killed run would.
        ASSERT_EQ(rec->WaitCommitted(10s), 1);
    }
    {
        auto rec = CFlashRecord::Open(file, error, "bench-2");
        ASSERT_TRUE(rec) << error;
        other = rec->Begin(SomeStart("/dev/pts/3"));
        ASSERT_EQ(rec->WaitCommitted(10s), 1);
    }
    // As if the first had been another process that has ended since (no such pid), while the
    // second is this one, still running.
    ExecOn(file, "UPDATE transfers SET writer = '999999999/12345' WHERE id IN ('" + gone +
                     "', '" + other + "')");
    // A process whose pid came back with another start time counts as gone too.
    ExecOn(file, "UPDATE transfers SET writer = '" + std::to_string(getpid()) +
                     "/1' WHERE id = '" + mine + "'");
    {
        auto rec = CFlashRecord::Open(file, error, "bench-1");
        ASSERT_TRUE(rec) << error;
        // Both bench-1 rows count: gone because its process id does not exist, mine because the id
        // is this process but the start time 1 is not. The bench-2 row has a dead writer too, yet
        // the station does not match.
        EXPECT_EQ(rec->InterruptedAtOpen(), 2);
    }
    auto rec = CFlashRecord::Open(file, error, "bench-1");
    ASSERT_TRUE(rec) << error;
    EXPECT_EQ(rec->InterruptedAtOpen(), 0);  // marked once
    for (const FlashRow& r : ReadAll(file)) {
        SCOPED_TRACE(r.strPort);
        if (r.strId == other) {
            EXPECT_EQ(r.strState, FLASH_STATE_STARTED);  // another station's: not ours to judge
        } else {
            EXPECT_EQ(r.strState, FLASH_STATE_INTERRUPTED);
            EXPECT_EQ(r.strOutcome, "interrupted");
            // No End ever came for these rows, so the end time and the message were filled in by
            // the marking at open.
            EXPECT_FALSE(r.strEnded.empty());
            EXPECT_FALSE(r.strMessage.empty());
        }
    }
}

TEST_F(FlashRecordFile, AStartedRowOfALiveWriterIsLeftAlone) {
    std::string file = Path("r.sqlite");
    std::string error;
    auto running = CFlashRecord::Open(file, error, "bench-1");
    ASSERT_TRUE(running) << error;
    std::string id = running->Begin(SomeStart("/dev/pts/1"));
    ASSERT_EQ(running->WaitCommitted(10s), 1);
    // A second sender on the same station, beside the first (another port).
    auto second = CFlashRecord::Open(file, error, "bench-1");
    ASSERT_TRUE(second) << error;
    // The row's writer is this very process with its true start time, so it counts as alive
    // although the same station opens the file again.
    EXPECT_EQ(second->InterruptedAtOpen(), 0);
    // The first record finishes its row while the second still has the file open, and the row must
    // end normally.
    running->End(id, SomeEnd("success", 0));
    ASSERT_EQ(running->WaitCommitted(10s), 1);
    auto rows = ReadAll(file);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].strState, FLASH_STATE_ENDED);
}

TEST_F(FlashRecordFile, HistorySelectsBySinceAndPort) {
    std::string file = Path("r.sqlite");
    std::string error;
    auto rec = CFlashRecord::Open(file, error);
    ASSERT_TRUE(rec) << error;
    // Builds the time from calendar days in UTC, so the cases do not depend on the time zone of
    // the machine.
    auto at = [](int y, unsigned m, unsigned d, int h) {
        using namespace std::chrono;
        return sys_days{year{y} / month{m} / day{d}} + hours{h};
    };
    struct {
        const char* port;
        std::chrono::system_clock::time_point t;
    } made[] = {{"/dev/pts/1", at(2026, 12, 17, 23)},
                {"/dev/pts/2", at(2026, 12, 18, 0)},
                {"/dev/pts/1", at(2026, 12, 18, 10)},
                {"/dev/pts/1", at(2026, 12, 19, 1)}};
    for (const auto& m : made) {
        FlashStart s = SomeStart(m.port);
        s.tStart = m.t;
        FlashEnd e = SomeEnd("success", 0);
        e.tEnd = m.t + std::chrono::seconds(5);
        rec->Record(s, e);
    }
    // The four records are queued without waiting in between; this one wait covers them all.
    ASSERT_EQ(rec->WaitCommitted(10s), 1);
    // An empty text leaves that filter out, and the two filters combine. The lower bound is
    // inclusive and a date alone means midnight UTC: "2026-12-18" takes the row made at 00:00 that
    // day and gives 3, while 10:00:00 still takes the row of 10:00 and gives 2, and one second
    // later gives 1.
    struct {
        const char* since;
        const char* port;
        size_t count;
    } cases[] = {{"", "", 4},
                 {"2026-12-18", "", 3},
                 {"2026-12-18T05:00", "", 2},
                 {"2026-12-18 10:00:00", "", 2},
                 {"2026-12-18T10:00:00Z", "", 2},
                 {"2026-12-18T10:00:01", "", 1},
                 {"2026-12-20", "", 0},
                 {"", "/dev/pts/1", 3},
                 {"2026-12-18", "/dev/pts/1", 2},
                 {"", "/dev/pts/9", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.since) + " " + c.port);
        EXPECT_EQ(ReadAll(file, {c.since, c.port}).size(), c.count);
    }
    std::vector<FlashRow> rows;
    // Each is refused for its form or range: no date at all, month 13, a one-digit day, an hour
    // without minutes, and day-first order. A refused date is an error, not an empty listing.
    for (const char* bad : {"yesterday", "2026-13-01", "2026-12-1", "2026-12-18T1", "18.12.2026"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ReadFlashHistory(file, {bad, ""}, rows, error), 0);
        EXPECT_NE(error.find("Not a date"), std::string::npos);
    }
}

TEST_F(FlashRecordFile, HistoryOfAMissingFile) {
    std::vector<FlashRow> rows;
    std::string error;
    // A path the caller named must exist, so this is an error, unlike the default place below.
    EXPECT_EQ(ReadFlashHistory(Path("none.sqlite"), {}, rows, error), 0);
    EXPECT_NE(error.find("No record at"), std::string::npos);
    // The default place before anything was recorded: an empty record, no error.
    setenv("XDG_DATA_HOME", m_dir.c_str(), 1);
    // An empty path selects the default place, which now lies under the test's own folder, where
    // nothing has been recorded.
    EXPECT_EQ(ReadFlashHistory("", {}, rows, error), 1) << error;
    EXPECT_TRUE(rows.empty());
    unsetenv("XDG_DATA_HOME");
}

TEST(FlashRecordPlace, DefaultPathFollowsXdgThenHome) {
    // XDG_DATA_HOME counts only when it is an absolute path. Unset, empty and relative values all
    // fall back to .local/share under HOME.
    struct {
        const char* xdg;
        const char* home;
        const char* want;
    } cases[] = {{"/data", "/home/op", "/data/quorvel/record.sqlite"},
                 {nullptr, "/home/op", "/home/op/.local/share/quorvel/record.sqlite"},
                 {"relative/ignored", "/home/op", "/home/op/.local/share/quorvel/record.sqlite"},
                 {"", "/home/op", "/home/op/.local/share/quorvel/record.sqlite"}};
    // Copied into a string at once, because the pointer from getenv may no longer hold the old
    // value after the setenv calls in the loop.
    std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        // Unset and empty are separate cases, and setenv cannot take a null value, so the null
        // case removes the variable.
        if (c.xdg) setenv("XDG_DATA_HOME", c.xdg, 1); else unsetenv("XDG_DATA_HOME");
        setenv("HOME", c.home, 1);
        EXPECT_EQ(CFlashRecord::DefaultPath(), c.want);
    }
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", oldHome.c_str(), 1);
    EXPECT_EQ(CFlashRecord::IsServerTarget("postgresql://host/db"), 1);
    EXPECT_EQ(CFlashRecord::IsServerTarget("postgres://host/db"), 1);
    // The scheme with its "://" makes a server target. A file whose name merely starts with the
    // same word stays a file.
    EXPECT_EQ(CFlashRecord::IsServerTarget("postgresql.sqlite"), 0);
    EXPECT_EQ(CFlashRecord::IsServerTarget(""), 0);
}

TEST(FlashRecordTime, UtcTextIsFixedWidth) {
    using namespace std::chrono;
    // The last case shows that the fraction is cut, not rounded: 999999 microseconds become .999.
    // Rounding up would carry the leap day's last second over into 1 March.
    struct {
        system_clock::time_point t;
        const char* want;
    } cases[] = {{system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
                 {sys_days{year{2026} / 12 / 19} + hours{5} + minutes{41} + seconds{55} +
                      milliseconds{123},
                  "2026-12-19T05:41:55.123Z"},
                 {sys_days{year{2028} / 2 / 29} + hours{23} + minutes{59} + seconds{59} +
                      microseconds{999999},
                  "2028-02-29T23:59:59.999Z"}};
    for (const auto& c : cases) EXPECT_EQ(FormatRecordTime(c.t), c.want);
}

namespace {

// The rows are built to group in two ways. By image the first two belong together and the third
// stands alone; by port the first and third share /dev/ttyUSB0 and the second stands alone. The
// listing tests below count on this and on the order.
std::vector<FlashRow> ListingRows() {
    FlashRow a;
    a.strId = "11111111-1111-4111-8111-111111111111";
    a.strState = FLASH_STATE_ENDED;
    a.strStarted = "2026-12-19T05:00:00.000Z";
    a.strEnded = "2026-12-19T05:00:09.000Z";
    a.strStation = "bench-1";
    a.strPort = "/dev/ttyUSB0";
    a.strImageFile = "main.auc";
    a.strImageKind = FLASH_KIND_IRD;
    a.nDataSize = 40840;
    a.strSha256 = "ab" + std::string(62, '0');
    a.strOutcome = "success";
    a.nExitCode = 0;
    a.strMessage = "Download end successfully.";
    a.nPackets = a.nAcknowledged = 41;
    a.dSeconds = 8.5;
    FlashRow b = a;
    b.strId = "22222222-2222-4222-8222-222222222222";
    b.strPort = "/dev/ttyUSB1";
    b.strOutcome = "fail";
    b.nExitCode = 1;
    // The comma and the quotes are there to force quoting in the CSV listing and escaping in the
    // JSON one.
    b.strMessage = "Download Fail, \"twice\"";
    b.nAcknowledged = 12;
    FlashRow c = a;
    c.strId = "33333333-3333-4333-8333-333333333333";
    // The hex escape ends at the dot, which is no hex digit. The byte 0xff can never occur in
    // UTF-8, so the JSON listing has to deal with it before it writes the name.
    c.strImageFile = "boot \xff.buc";  // not UTF-8
    c.strImageKind = FLASH_KIND_BOOT;
    c.strSha256 = "cd" + std::string(62, '0');
    c.strState = FLASH_STATE_INTERRUPTED;
    c.strOutcome = "interrupted";
    c.nExitCode = -1;
    return {a, b, c};
}

}  // namespace

TEST(FlashHistoryListing, JsonHasEveryRowAndTheSummaries) {
    // The parse throws on malformed text, so reaching the next line already shows that the row
    // with the bad byte was written as valid JSON. The 7 passed in comes back as "schema".
    auto j = nlohmann::json::parse(FormatFlashHistory(ListingRows(), HistoryFormat::Json, 7));
    EXPECT_EQ(j["schema"], 7);
    ASSERT_EQ(j["rows"].size(), 3u);
    EXPECT_EQ(j["rows"][1]["message"], "Download Fail, \"twice\"");
    EXPECT_EQ(j["rows"][1]["acknowledged"], 12);
    EXPECT_EQ(j["rows"][0]["image_sha256"], "ab" + std::string(62, '0'));
    ASSERT_EQ(j["images"].size(), 2u);
    EXPECT_EQ(j["images"][0]["image_file"], "main.auc");
    EXPECT_EQ(j["images"][0]["units"], 2);
    EXPECT_EQ(j["images"][0]["passed"], 1);
    EXPECT_EQ(j["images"][0]["failed"], 1);
    EXPECT_EQ(j["images"][1]["interrupted"], 1);
    EXPECT_EQ(j["images"][1]["image_kind"], "Boot upgrade");
    ASSERT_EQ(j["ports"].size(), 2u);
    EXPECT_EQ(j["ports"][0]["port"], "/dev/ttyUSB0");
    // The passed first row and the interrupted third row. An interrupted unit counts as a unit but
    // is kept apart from the failed ones.
    EXPECT_EQ(j["ports"][0]["units"], 2);
    EXPECT_EQ(j["ports"][0]["passed"], 1);
    EXPECT_EQ(j["ports"][0]["interrupted"], 1);
    EXPECT_EQ(j["ports"][1]["failed"], 1);
}

TEST(FlashHistoryListing, CsvQuotesWhatNeedsIt) {
    std::string csv = FormatFlashHistory(ListingRows(), HistoryFormat::Csv, 7);
    std::vector<std::string> lines;
    for (size_t at = 0; at < csv.size();) {
        // Every line has to end in CR LF, the last one included: a line without it makes the
        // search fail and stops the test.
        size_t end = csv.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(csv.substr(at, end - at));
        at = end + 2;
    }
    // One header line and three rows.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("id,state,started_utc,", 0), 0u);
    // The field holds a comma, so it is wrapped in quotes and each quote inside is doubled.
    EXPECT_NE(lines[2].find(",\"Download Fail, \"\"twice\"\"\","), std::string::npos) << lines[2];
    // A message without comma or quote stays bare. The three zeros are counters that ListingRows
    // never sets, and the 8.5 seconds are written with three decimals.
    EXPECT_NE(lines[1].find(",success,0,Download end successfully.,41,41,0,0,0,8.500"),
              std::string::npos) << lines[1];
}

TEST(FlashHistoryListing, TextShowsRowsThenSummaries) {
    std::string text = FormatFlashHistory(ListingRows(), HistoryFormat::Text, 7);
    // A search backwards from position 0 can match only at the very start, so this checks how the
    // text begins.
    EXPECT_EQ(text.rfind("Started (UTC)", 0), 0u) << text;
    // The newline right after "1 failed" shows that the interrupted count is left out when it is
    // zero, while the port line below has one and prints it. The digest is cut to its leading
    // digits.
    EXPECT_NE(text.find("By image:\n  main.auc (IRD upgrade, SHA-256 ab00000000000000): 2 units, "
                        "1 passed, 1 failed\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("/dev/ttyUSB0 on bench-1: 2 units, 1 passed, 0 failed, 1 interrupted"),
              std::string::npos) << text;
    // The second row's acknowledged packets out of those sent.
    EXPECT_NE(text.find("12/41"), std::string::npos);
    EXPECT_EQ(FormatFlashHistory({}, HistoryFormat::Text, 7), "No transfers recorded.\n");
}

TEST_F(FlashRecordFile, TheWalIsCopiedIntoTheFileWhileTheRecordIsOpen) {
    std::string file = Path("r.sqlite");
    std::string error;
    auto rec = CFlashRecord::Open(file, error);
    ASSERT_TRUE(rec) << error;
    // A commit a row, as a station makes them: each adds a few pages to the WAL, which grows
    // without end unless something copies it back into the file (the writer does not).
    constexpr int kRows = 1500;
    // Waiting after each record keeps the rows from being gathered into one large transaction, so
    // the WAL gets 1500 separate commits.
    for (int i = 0; i < kRows; ++i) {
        rec->Record(SomeStart("/dev/pts/1"), SomeEnd("success", 0));
        ASSERT_EQ(rec->WaitCommitted(10s), 1);
    }
    // The file alone, without its WAL, holds what the checkpoints copied so far.
    std::string copy = Path("copy.sqlite");
    // (Before the first copy it has not even the table.)
    std::string inFile;
    // An empty text and "<error>" both read as 0, so the loop goes on until a copy shows rows.
    // With 50 ms between tries it gives up after about 20 seconds.
    for (int i = 0; i < 400 && std::atoi(inFile.c_str()) <= 0; ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        // The side files of the copy are removed because reading it can leave some behind, and
        // those of an earlier try must not be combined with the fresh copy.
        std::string cmd = "cp '" + file + "' '" + copy + "' && rm -f '" + copy + "-wal' '" +
                          copy + "-shm'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        inFile = Scalar(copy, "SELECT COUNT(*) FROM transfers");
    }
    // Only some rows are required in the bare file, since the newest commits may still be in the
    // WAL. The next check opens the real file, where SQLite reads the WAL as well and must find
    // all 1500.
    EXPECT_GT(std::atoi(inFile.c_str()), 0) << inFile;
    EXPECT_EQ(Scalar(file, "SELECT COUNT(*) FROM transfers"), std::to_string(kRows));
}
