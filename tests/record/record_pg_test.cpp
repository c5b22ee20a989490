// The record on a PostgreSQL server of the test's own: rows reach it with every field, the
// history reads the same from it as from the embedded file, and a server that goes away and
// comes back during a run gets every row exactly once.

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "pg_server.h"
#include "record/flash_history.h"
#include "record/flash_record.h"
#include "record_fixture.h"

using namespace std::chrono_literals;

namespace {

// One server for the whole program: starting one costs seconds. Each test has a database.
CPgServer* g_server = nullptr;
// Why the server tests cannot run here. PgRecord skips while it holds text; when it is empty and
// g_server is still null, PgRecord fails instead.
std::string g_skip;

// Starts the server before the first test and stops it after the last. g_server is set only once
// Create has succeeded, so a test that sees it non-null has a server that started.
class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (CPgServer::BinDir().empty()) {
            g_skip = "no PostgreSQL server binaries (Debian package postgresql) on this machine";
            return;
        }
        m_server = std::make_unique<CPgServer>();
        if (!m_server->Create()) {
            // The binaries are there, so this is a failure, not a reason to skip.
            g_skip.clear();
            ADD_FAILURE() << "the test server did not start: " << m_server->Error();
            return;
        }
        g_server = m_server.get();
    }
    void TearDown() override {
        // g_server only points at what m_server owns, so it is cleared before the object goes.
        g_server = nullptr;
        m_server.reset();
    }

private:
    std::unique_ptr<CPgServer> m_server;
};

// Registered during static initialisation, ahead of the test run. googletest takes ownership of
// the object and deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// Only the port varies, so rows from different tests and stations describe the same image and
// differ just where a test wants them to.
FlashStart StartOn(const std::string& port) {
    FlashStart s;
    s.strPort = port;
    s.strAdapter = "A50285BI";
    s.strImageFile = "main.auc";
    s.strImageKind = FLASH_KIND_IRD;
    s.nDataSize = 40840;
    s.strSha256 = std::string(64, 'c');
    return s;
}

// The five counters all differ (41, 40, 1, 2, 3), so a column written or read in another's place
// shows up in the field checks.
FlashEnd EndWith(const std::string& word, int code, double seconds) {
    FlashEnd e;
    e.strOutcome = word;
    e.nExitCode = code;
    e.strMessage = "message of " + word;
    e.nPackets = 41;
    e.nAcknowledged = 40;
    e.nRefused = 1;
    e.nUnrecognised = 2;
    e.nSilentWaits = 3;
    e.dSeconds = seconds;
    return e;
}

// target may be a server URI or the path of a queue file, which lets the tests read both stores
// the same way. A failed read is reported without ending the test, since a function that returns a
// value cannot use ASSERT.
std::vector<FlashRow> Read(const std::string& target, const HistoryQuery& q = {}) {
    std::vector<FlashRow> rows;
    std::string error;
    EXPECT_EQ(ReadFlashHistory(target, q, rows, error), 1) << error;
    return rows;
}

class PgRecord : public RecordDir {
protected:
    void SetUp() override {
        RecordDir::SetUp();
        // The skip returns from SetUp at once and googletest then leaves out the test body, so no
        // body has to check for a server.
        if (!g_skip.empty()) GTEST_SKIP() << g_skip;
        ASSERT_NE(g_server, nullptr);
        // Counts across all tests of the process, giving record_1, record_2 and so on. No test
        // sees another's rows, and the databases are never dropped one by one: they go with the
        // server's folder.
        static int n = 0;
        m_db = "record_" + std::to_string(++n);
        ASSERT_TRUE(g_server->CreateDatabase(m_db));
        m_uri = g_server->Uri(m_db);
    }
    std::string m_db, m_uri;
};

}  // namespace

TEST_F(PgRecord, RowsReachTheServerWithEveryField) {
    std::string queue = Path("queue.sqlite");
    std::string error;
    auto rec = CFlashRecord::Open(m_uri, error, "bench-1", queue);
    ASSERT_TRUE(rec) << error;
    std::string id = rec->Begin(StartOn("/dev/ttyUSB0"));
    // Waits for the started row alone, before End, so that the server can be seen holding it in
    // that state. The ended state must then replace it: later there is still one row.
    ASSERT_EQ(rec->WaitSent(30s), 1) << rec->LastError();
    auto started = Read(m_uri);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].strState, FLASH_STATE_STARTED);
    rec->End(id, EndWith("fail", 1, 12.5));
    ASSERT_EQ(rec->WaitSent(30s), 1) << rec->LastError();
    // Closes the record before the two stores are compared.
    rec.reset();

    auto remote = Read(m_uri);
    auto local = Read(queue);
    ASSERT_EQ(remote.size(), 1u);
    ASSERT_EQ(local.size(), 1u);
    const FlashRow& r = remote[0];
    const FlashRow& l = local[0];
    EXPECT_EQ(r.strId, id);
    EXPECT_EQ(r.strState, FLASH_STATE_ENDED);
    // Only the first element names std::pair; the type of the list is deduced from it, and the
    // bare braces after it follow.
    for (auto [a, b] : {std::pair{r.strStarted, l.strStarted}, {r.strEnded, l.strEnded},
                        {r.strStation, l.strStation}, {r.strPort, l.strPort},
                        {r.strAdapter, l.strAdapter}, {r.strImageFile, l.strImageFile},
                        {r.strImageKind, l.strImageKind}, {r.strSha256, l.strSha256},
                        {r.strOutcome, l.strOutcome}, {r.strMessage, l.strMessage}}) {
        EXPECT_EQ(a, b);
    }
    // Two stores that agree could both be wrong in the same way, so from here the fields are also
    // held against the values that went in.
    EXPECT_EQ(r.strStation, "bench-1");
    EXPECT_EQ(r.strMessage, "message of fail");
    EXPECT_EQ(r.nExitCode, 1);
    EXPECT_EQ(r.nDataSize, 40840u);
    EXPECT_EQ(r.nPackets, 41u);
    EXPECT_EQ(r.nAcknowledged, 40u);
    EXPECT_EQ(r.nRefused, 1u);
    EXPECT_EQ(r.nUnrecognised, 2u);
    EXPECT_EQ(r.nSilentWaits, 3u);
    EXPECT_DOUBLE_EQ(r.dSeconds, 12.5);
    // Nothing waits in the queue any more.
    EXPECT_EQ(g_server->Psql(m_db, "SELECT version FROM schema_version"), "1\n");
}

TEST_F(PgRecord, HistoryReadsTheSameFromEitherStore) {
    std::string queue = Path("queue.sqlite");
    std::string error;
    {
        auto rec = CFlashRecord::Open(m_uri, error, "bench-1", queue);
        ASSERT_TRUE(rec) << error;
        const char* words[] = {"success", "fail", "success", "no_response", "success"};
        for (int i = 0; i < 5; ++i) {
            // The five rows start on 15 to 19 December 2026 and alternate between ports: i = 0, 2,
            // 4 on /dev/pts/0 and i = 1, 3 on /dev/pts/1. Fixed dates instead of the present time
            // give the filters below known answers.
            FlashStart s = StartOn("/dev/pts/" + std::to_string(i % 2));
            s.tStart = std::chrono::sys_days{std::chrono::year{2026} / 12 / (15 + i)};
            // The comparison with 'f' turns into 1 for "fail" and 0 for "success", and i == 3 is
            // the "no_response" row, so the exit codes run 0, 1, 0, 2, 0.
            FlashEnd e = EndWith(words[i], i == 3 ? 2 : words[i][0] == 'f', 1.5 * i);
            e.tEnd = s.tStart + 30s;
            rec->Record(s, e);
        }
        // Until the rows have been sent the server may hold fewer than the queue, and the
        // comparison below would fail for no fault of the reader.
        ASSERT_EQ(rec->WaitSent(30s), 1) << rec->LastError();
    }
    for (HistoryQuery q : {HistoryQuery{}, HistoryQuery{"2026-12-17", ""},
                           HistoryQuery{"", "/dev/pts/1"}, HistoryQuery{"2026-12-16", "/dev/pts/0"}}) {
        SCOPED_TRACE(q.strSince + " " + q.strPort);
        auto remote = Read(m_uri, q);
        // Two empty histories would format alike, so each filter has to match something for the
        // comparison to mean anything. The last one, for example, leaves the rows of the 17th and
        // the 19th.
        EXPECT_FALSE(remote.empty());
        for (HistoryFormat f : {HistoryFormat::Text, HistoryFormat::Json, HistoryFormat::Csv}) {
            // Comparing the formatted text covers the order of the rows and the summaries as well
            // as the fields.
            EXPECT_EQ(FormatFlashHistory(remote, f, 1), FormatFlashHistory(Read(queue, q), f, 1));
        }
    }
    // The starting day itself counts: of the /dev/pts/0 rows on the 15th, 17th and 19th, the last
    // two remain.
    EXPECT_EQ(Read(m_uri, {"2026-12-17", "/dev/pts/0"}).size(), 2u);
}

TEST_F(PgRecord, RowsWaitForAServerThatIsAwayAtStart) {
    std::string queue = Path("queue.sqlite");
    std::string error;
    // The socket folder named here does not exist, so connecting fails at once and no running
    // server has to be stopped for this test.
    std::string away = "postgresql:///" + m_db + "?host=" + m_dir + "/no-server&user=quorvel";
    std::set<std::string> ids;
    {
        auto rec = CFlashRecord::Open(away, error, "bench-1", queue);
        ASSERT_TRUE(rec) << error;  // an unreachable server is no reason to stop a station
        for (int i = 0; i < 3; ++i) ids.insert(rec->Record(StartOn("/dev/pts/1"), EndWith("success", 0, 1)));
        // Committed and sent are separate promises: the rows are safe in the queue file, while
        // WaitSent runs out of time and gives 0.
        EXPECT_EQ(rec->WaitCommitted(10s), 1);
        EXPECT_EQ(rec->WaitSent(300ms), 0);
        EXPECT_NE(rec->LastError().find("Cannot reach"), std::string::npos) << rec->LastError();
    }
    EXPECT_EQ(Read(queue).size(), 3u);
    std::vector<FlashRow> none;
    // Reading history straight from an unreachable server fails with 0; it does not fall back to
    // the queue, which this call was never told about.
    EXPECT_EQ(ReadFlashHistory(away, {}, none, error), 0);
    // The next run that reaches the server sends what the queue holds, and its own rows.
    {
        auto rec = CFlashRecord::Open(m_uri, error, "bench-1", queue);
        ASSERT_TRUE(rec) << error;
        // ids now holds three rows from the first run and one from this. The same queue path is
        // what carries the old ones over.
        ids.insert(rec->Record(StartOn("/dev/pts/1"), EndWith("success", 0, 1)));
        ASSERT_EQ(rec->WaitSent(30s), 1) << rec->LastError();
    }
    std::set<std::string> remote;
    for (const FlashRow& r : Read(m_uri)) remote.insert(r.strId);
    EXPECT_EQ(remote, ids);
}

TEST_F(PgRecord, AnOutageMidRunLosesNoRowAndDoublesNone) {
    std::string queue = Path("queue.sqlite");
    std::string error;
    auto rec = CFlashRecord::Open(m_uri, error, "bench-1", queue);
    ASSERT_TRUE(rec) << error;
    // Four lines recording unit after unit, each row committed before the next unit, as a
    // station's ports do; the server goes away and comes back meanwhile.
    std::atomic<int> phase{0};  // 0 before the outage, 1 during it, 2 after, 3 stop
    // The line threads only count what goes wrong; the main thread checks the totals after it has
    // joined them.
    std::atomic<int> duringOutage{0}, failed{0};
    std::mutex idsMutex;
    std::vector<std::string> ids;
    std::vector<std::thread> lines;
    for (int p = 0; p < 4; ++p) {
        // p is captured by value because the loop changes it while the threads run. Everything
        // else is shared by reference, hence the atomics and the mutex.
        lines.emplace_back([&, p] {
            while (phase.load() < 3) {
                std::string id = rec->Begin(StartOn("/dev/pts/" + std::to_string(p)));
                std::this_thread::sleep_for(5ms);  // the transfer
                rec->End(id, EndWith("success", 0, 0.005));
                if (rec->WaitCommitted(30s) != 1) ++failed;
                // Counted only after the commit, so a line that hung waiting for the server would
                // add nothing here.
                if (phase.load() == 1) ++duringOutage;
                std::lock_guard<std::mutex> lock(idsMutex);
                ids.push_back(id);
            }
        });
    }
    // psql's error text, for instance while the table does not exist yet, turns into 0 through
    // atoi, so the polling loop simply goes on.
    auto countRemote = [&] {
        return std::atoi(g_server->Psql(m_db, "SELECT COUNT(*) FROM transfers").c_str());
    };
    // Some rows on the server before it goes.
    for (int i = 0; i < 200 && countRemote() < 8; ++i) std::this_thread::sleep_for(50ms);
    // The loop above gives up after 200 waits of 50 ms, about ten seconds, so a server that gets
    // no rows fails here instead of hanging the test.
    ASSERT_GE(countRemote(), 8);
    phase = 1;
    ASSERT_TRUE(g_server->Stop()) << g_server->Error();
    // Each unit takes at least 5 ms, so four lines could finish up to about 1200 in this pause.
    // The check further down asks for more than 8, which leaves plenty of room for a slow machine.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(g_server->Start()) << g_server->Error();
    phase = 2;
    // The lines keep recording for a while after the server returns, so new rows arrive while the
    // queued ones are still being sent.
    std::this_thread::sleep_for(300ms);
    phase = 3;
    for (auto& t : lines) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(duringOutage.load(), 8);  // the lines went on while the server was away
    ASSERT_EQ(rec->WaitSent(60s), 1) << rec->LastError();

    // Each row once, ended, on both sides.
    EXPECT_EQ(g_server->Psql(m_db, "SELECT COUNT(*), COUNT(DISTINCT id) FROM transfers WHERE state = 'ended'"),
              std::to_string(ids.size()) + "|" + std::to_string(ids.size()) + "\n");
    // Sets would hide a doubled row, which is why the two counts above come first; the sets then
    // show that the ids are the very ones that Begin returned.
    std::set<std::string> remote, local;
    for (const FlashRow& r : Read(m_uri)) remote.insert(r.strId);
    for (const FlashRow& r : Read(queue)) local.insert(r.strId);
    EXPECT_EQ(remote, std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(local, remote);
}

TEST_F(PgRecord, TwoStationsShareOneServer) {
    std::string error;
    {
        // Each station has a queue file of its own; only the server's database is shared.
        auto one = CFlashRecord::Open(m_uri, error, "bench-1", Path("one.sqlite"));
        ASSERT_TRUE(one) << error;
        auto two = CFlashRecord::Open(m_uri, error, "bench-2", Path("two.sqlite"));
        ASSERT_TRUE(two) << error;
        for (int i = 0; i < 3; ++i) {
            one->Record(StartOn("/dev/ttyUSB0"), EndWith("success", 0, 1));
            // The second station fails its first unit only, with exit code 1, so its sum of exit
            // codes is 1 over three rows while the first station's is 0.
            two->Record(StartOn("/dev/ttyUSB0"), EndWith(i ? "success" : "fail", i ? 0 : 1, 1));
        }
        ASSERT_EQ(one->WaitSent(30s), 1) << one->LastError();
        ASSERT_EQ(two->WaitSent(30s), 1) << two->LastError();
    }
    EXPECT_EQ(g_server->Psql(m_db, "SELECT station, COUNT(*), SUM(exit_code) FROM transfers"
                                   " GROUP BY station ORDER BY station"),
              "bench-1|3|0\nbench-2|3|1\n");
    // The same port name on two stations is two ports in the summary.
    std::string text = FormatFlashHistory(Read(m_uri), HistoryFormat::Text, 1);
    EXPECT_NE(text.find("/dev/ttyUSB0 on bench-1: 3 units, 3 passed, 0 failed"), std::string::npos) << text;
    EXPECT_NE(text.find("/dev/ttyUSB0 on bench-2: 3 units, 2 passed, 1 failed"), std::string::npos) << text;
}

#include "child_process.h"
#include "sim/ird_simulator.h"
#include "test_image.h"

TEST_F(PgRecord, TheSenderRecordsOnTheServerAndListsItFromThere) {
    CIrdSimulator sim;
    SimOptions options;
    options.bOnce = true;
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1);
    CTestImages images;
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(4000));
    // Puts the sender's per-user record inside the test's folder, so the run neither reads nor
    // changes the one of whoever runs the tests.
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + m_dir};
    CChildProcess send;
    ASSERT_TRUE(send.Start(QUORVEL_SEND_PATH, {"--port", sim.SlavePath(), "--record", m_uri, file},
                           CChildProcess::Output::Pipe, env));
    ASSERT_EQ(send.Wait(60s), 0) << send.Err();
    // The 4000 byte image takes four packets, each acknowledged.
    EXPECT_EQ(g_server->Psql(m_db, "SELECT state, outcome, exit_code, acknowledged FROM transfers"),
              "ended|success|0|4\n");
    CChildProcess listing;
    ASSERT_TRUE(listing.Start(QUORVEL_SEND_PATH, {"--history", "--record", m_uri, "--csv"},
                              CChildProcess::Output::Pipe, env));
    ASSERT_EQ(listing.Wait(60s), 0) << listing.Err();
    // The commas on both sides make the port match as a whole field, with an empty field after it.
    EXPECT_NE(listing.Out().find("," + sim.SlavePath() + ",,"), std::string::npos) << listing.Out();
    // The per-user file queued the row on its way and holds it too.
    EXPECT_EQ(Read(m_dir + "/quorvel/record.sqlite").size(), 1u);
}
