// quorvel-send --record and --history: the real sender against simulated receivers on
// pseudo-terminals, one row per port with the line's figures, the listing read back, and a
// sender killed with SIGKILL mid-transfer.

#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "record/flash_record.h"
#include "sender_fixture.h"
#include "transfer/protocol.h"
#include "transfer/sha256.h"

using namespace std::chrono_literals;

namespace {

// Runs the real sender through CSenderTest's helpers and reads the result back by running it again
// with --history, so writing and listing are tested together. The record lies in the images'
// folder, apart from any per-user file.
class SendRecord : public CSenderTest {
protected:
    std::string RecordFile() const { return images.Dir() + "/record.sqlite"; }

    // --history with these extra arguments, as JSON.
    nlohmann::json History(const std::vector<std::string>& extra = {}) {
        // A process object of its own, so the fixture's child keeps the output of the recorded run
        // for later checks.
        CChildProcess listing;
        std::vector<std::string> args = {"--history", "--record", RecordFile(), "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(listing.Start(QUORVEL_SEND_PATH, args));
        EXPECT_EQ(listing.Wait(RUN_TIMEOUT), 0) << listing.Err();
        // With exceptions off, malformed output gives a discarded value instead of a parse error
        // thrown from here.
        return nlohmann::json::parse(listing.Out(), nullptr, false);
    }

    // Hashes every byte of the file as it lies on disk, to be compared with the digest the sender
    // recorded.
    static std::string FileSha256(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        return CSha256::Hex(bytes.data(), bytes.size());
    }
};

}  // namespace

TEST_F(SendRecord, EachPortsTransferIsOneRowWithItsFigures) {
    SimOptions refusing;
    // Packets 1 and 4 are refused, so this line has to send them again and still succeeds.
    refusing.nackPackets = {1, 4};
    CIrdSimulator* good = AddSim(refusing);
    SimOptions failing;
    failing.bFailTerminate = true;
    CIrdSimulator* bad = AddSim(failing);
    ASSERT_TRUE(good && bad);
    const std::string missing = images.Dir() + "/no-such-port";
    const std::string file =
        images.WriteImage("boot.buc", CTestImages::Pattern(5000), MAGIC_BOOT_UPGRADE);
    // One run covers three ports with three different ends. Its exit code is 4, the code in the
    // missing port's row, although another port succeeded.
    ASSERT_EQ(Run({"--port", good->SlavePath() + "," + bad->SlavePath() + "," + missing,
                   "--record", RecordFile(), file}),
              4)
        << child.Err();

    nlohmann::json j = History();
    ASSERT_EQ(j["rows"].size(), 3u) << j.dump(1);
    std::map<std::string, nlohmann::json> byPort;
    // Looked up by port, so the checks do not depend on the order in which the three transfers
    // were recorded.
    for (const auto& row : j["rows"]) byPort[row["port"]] = row;
    // 5000 bytes make five packets. The refusing line ends with 5 acknowledged and 2 refused, the
    // failing one has all 5 acknowledged and fails even so, and the port that never opened has
    // zeros.
    struct {
        std::string port;
        const char* outcome;
        int exit;
        unsigned acked, refused;
    } cases[] = {{good->SlavePath(), "success", 0, 5, 2},
                 {bad->SlavePath(), "fail", 1, 5, 0},
                 {missing, "port_not_open", 4, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const nlohmann::json& row = byPort[c.port];
        EXPECT_EQ(row["state"], "ended");
        EXPECT_EQ(row["outcome"], c.outcome);
        EXPECT_EQ(row["exit_code"], c.exit);
        EXPECT_EQ(row["acknowledged"], c.acked);
        EXPECT_EQ(row["refused"], c.refused);
        EXPECT_EQ(row["image_file"], file);
        EXPECT_EQ(row["image_kind"], "Boot upgrade");
        // Only the pattern's bytes count here, while the digest below is that of the complete
        // file.
        EXPECT_EQ(row["data_size"], 5000);
        EXPECT_EQ(row["image_sha256"], FileSha256(file));
        EXPECT_FALSE(row["message"].get<std::string>().empty());
        // Compared as text, which orders times correctly only while both have the same layout with
        // the largest unit first.
        EXPECT_LE(row["started_utc"].get<std::string>(), row["ended_utc"].get<std::string>());
    }
    // Still 5 and not 7: the two refusals are counted apart and do not raise the number of
    // packets.
    EXPECT_EQ(byPort[good->SlavePath()]["packets"], 5);
    EXPECT_EQ(byPort[good->SlavePath()]["message"], "Download end successfully.");
    EXPECT_GT(byPort[good->SlavePath()]["seconds"].get<double>(), 0.0);
    // All three rows used the same image, so they form one group, in which the port that could not
    // be opened counts as failed.
    ASSERT_EQ(j["images"].size(), 1u);
    EXPECT_EQ(j["images"][0]["units"], 3);
    EXPECT_EQ(j["images"][0]["passed"], 1);
    EXPECT_EQ(j["images"][0]["failed"], 2);
    EXPECT_EQ(j["ports"].size(), 3u);

    // One port's rows; none since tomorrow.
    EXPECT_EQ(History({"--port", bad->SlavePath()})["rows"].size(), 1u);
    // A filter that matches nothing is no error: the listing still exits with 0 and has an empty
    // array.
    EXPECT_EQ(History({"--since", "2999-01-01"})["rows"].size(), 0u);
}

TEST_F(SendRecord, HistoryUsageErrors) {
    struct {
        std::vector<std::string> args;
        int exit;
        const char* err;
    } cases[] = {
        {{"--history", "--record", "/nonexistent/r.sqlite"}, 64, "No record at"},
        {{"--history", "--since", "last week"}, 64, "Not a date"},
        {{"--history", "--csv", "--json"}, 64, "excludes"},
        {{"--since", "2026-01-01", "x.auc"}, 64, "requires --history"},
        {{"--history", "-p", "a", "-p", "b"}, 64, "one --port"},
    };
    for (const auto& c : cases) {
        // Uses the first two arguments as the label, so each case needs at least two.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        CChildProcess run;
        // Some cases name no record, so the default location is moved into the test's folder to
        // keep the user's own file out of it.
        ASSERT_TRUE(run.Start(QUORVEL_SEND_PATH, c.args, CChildProcess::Output::Pipe,
                              {"XDG_DATA_HOME=" + images.Dir()}));
        EXPECT_EQ(run.Wait(RUN_TIMEOUT), c.exit) << run.Err();
        EXPECT_NE(run.Err().find(c.err), std::string::npos) << run.Err();
    }
}

TEST_F(SendRecord, ARecordThatCannotOpenTouchesNoPort) {
    CIrdSimulator* sim = AddSim({});
    ASSERT_TRUE(sim);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(3000));
    // A plain file stands where the path needs a folder, so the open fails even for root, whom
    // missing permissions would not stop.
    const std::string blocker = images.WriteRaw("plain", {'x'});
    EXPECT_EQ(Run({"--port", sim->SlavePath(), "--record", blocker + "/r.sqlite", file}), 64);
    EXPECT_NE(child.Err().find("cannot open the flash record"), std::string::npos) << child.Err();
    // The receiver took no packet: the record is opened before any transfer starts, and its
    // failure ends the run.
    EXPECT_EQ(sim->Current().counters.nPacketsAccepted, 0u);
}

TEST_F(SendRecord, DefaultTargetIsThePerUserFile) {
    CIrdSimulator* sim = AddSim({});
    ASSERT_TRUE(sim);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(3000));
    // Nothing has made this folder yet, so the sender has to create it and the one below it.
    const std::string data = images.Dir() + "/data";
    ASSERT_EQ(Run({"--port", sim->SlavePath(), "--record", "default", file},
                  CChildProcess::Output::Pipe, {"XDG_DATA_HOME=" + data}),
              0)
        << child.Err();
    std::ifstream made(data + "/quorvel/record.sqlite");
    EXPECT_TRUE(made.good());
    CChildProcess listing;
    // With no --record, the listing reads the same default file that the run above wrote.
    ASSERT_TRUE(listing.Start(QUORVEL_SEND_PATH, {"--history", "--csv"},
                              CChildProcess::Output::Pipe, {"XDG_DATA_HOME=" + data}));
    EXPECT_EQ(listing.Wait(RUN_TIMEOUT), 0) << listing.Err();
    const std::string csv = listing.Out();
    // Two line ends: the header and the single row.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2) << csv;
    EXPECT_NE(csv.find(",success,0,"), std::string::npos) << csv;
}

TEST_F(SendRecord, ASenderKilledMidTransferLeavesItsRowInterrupted) {
    SimOptions paced;
    // At 115200 baud and ten bits a byte, 60000 bytes need more than five seconds, so the signal
    // after three packets lands well inside the transfer.
    paced.nBaud = 115200;
    CIrdSimulator* sim = AddSim(paced);
    ASSERT_TRUE(sim);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(60000));
    ASSERT_TRUE(child.Start(QUORVEL_SEND_PATH, {"--port", sim->SlavePath(), "--record",
                                                RecordFile(), "--json", file}));
    ASSERT_TRUE(WaitPackets(sim, 3)) << child.Err();
    child.Signal(SIGKILL);
    // 128 plus the signal number shows that the kill ended the process and that it did not finish
    // by itself first.
    ASSERT_EQ(child.Wait(RUN_TIMEOUT), 128 + SIGKILL);

    // The row was committed when the transfer started: it is there, still "started".
    nlohmann::json before = History();
    ASSERT_EQ(before["rows"].size(), 1u) << before.dump(1);
    EXPECT_EQ(before["rows"][0]["state"], "started");
    EXPECT_EQ(before["images"][0]["running"], 1);

    // The next run on this station marks it, and says so.
    const std::string missing = images.Dir() + "/no-such-port";
    // The port does not exist, so this run transfers nothing and exits with 4, yet opening the
    // record is enough to mark the row left behind.
    EXPECT_EQ(Run({"--port", missing, "--record", RecordFile(), file}), 4);
    EXPECT_NE(child.Err().find("1 transfer(s) of a run that was killed marked interrupted"),
              std::string::npos)
        << child.Err();
    nlohmann::json after = History();
    ASSERT_EQ(after["rows"].size(), 2u);
    // Rows come oldest first: the killed transfer, then the attempt on the missing port.
    EXPECT_EQ(after["rows"][0]["state"], "interrupted");
    EXPECT_EQ(after["rows"][0]["port"], sim->SlavePath());
    EXPECT_EQ(after["rows"][1]["outcome"], "port_not_open");
    EXPECT_EQ(after["images"][0]["interrupted"], 1);
}

TEST_F(SendRecord, ACancelDuringARecordedRunTellsTheReceiverAndRecordsIt) {
    SimOptions paced;
    paced.nBaud = 115200;
    CIrdSimulator* sim = AddSim(paced);
    ASSERT_TRUE(sim);
    const std::string file = images.WriteImage("image.auc", CTestImages::Pattern(60000));
    ASSERT_TRUE(
        child.Start(QUORVEL_SEND_PATH, {"--port", sim->SlavePath(), "--record", RecordFile(), file}));
    ASSERT_TRUE(WaitPackets(sim, 3)) << child.Err();
    // The record's own threads must not take the signal and end the program outright.
    child.Signal(SIGINT);
    // Exit code 5 and not 128 + SIGINT: the sender caught the signal and ended in its own way.
    ASSERT_EQ(child.Wait(RUN_TIMEOUT), 5) << child.Err();
    EXPECT_EQ(sim->WaitFinished(5s), SimOutcome::CancelledByHost) << sim->Transcript(true);

    nlohmann::json j = History();
    ASSERT_EQ(j["rows"].size(), 1u) << j.dump(1);
    // Unlike after SIGKILL, the row is closed by the run itself, so it is ended with the outcome
    // cancelled and there is nothing for a later run to mark.
    EXPECT_EQ(j["rows"][0]["state"], "ended");
    EXPECT_EQ(j["rows"][0]["outcome"], "cancelled");
    EXPECT_EQ(j["rows"][0]["exit_code"], 5);
}
