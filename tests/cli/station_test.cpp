// quorvel-send --station against benches of simulated units on pseudo-terminals: unit after unit
// on every port, a unit that stays on the line, the cancel that lets a transfer finish, and a
// port plugged in while the station runs (through the adapter directory that stands in for
// /dev/serial/by-id: udev cannot be driven from a test).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "flat_json.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/sha256.h"

namespace {

using namespace std::chrono_literals;

// One bench: a simulator playing units one after another, and what each unit went through.
class CBench {
public:
    explicit CBench(int nUnits, std::set<int> stay = {}) {
        SimOptions options;
        options.nBaud = 115200;
        options.nUnits = nUnits;
        // Far longer than the station's own gap: a station slowed down by a loaded machine still
        // sees the line empty before the next unit arrives.
        options.nSwapGapMs = 2500;
        options.stayUnits = std::move(stay);
        options.nStayMs = 2000;
        options.onSessionEnd = [this](const SimSessionResult& r) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sessions[r.nUnit].push_back(r);
        };
        m_sim.SetOptions(options);
    }
    bool Start() { return m_sim.Start() == 1; }
    const std::string& Port() const { return m_sim.SlavePath(); }
    // Sessions that were sent a header (a call alone flashes nothing), and how many succeeded
    // with the image verified.
    std::pair<int, int> Flashes(int nUnit) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int sent = 0, ok = 0;
        for (const SimSessionResult& r : m_sessions[nUnit]) {
            if (r.counters.nHeaders == 0) continue;
            ++sent;
            if (r.outcome == SimOutcome::Success && r.bVerified) ++ok;
        }
        return {sent, ok};
    }

private:
    std::mutex m_mutex;
    std::map<int, std::vector<SimSessionResult>> m_sessions;
    CIrdSimulator m_sim;  // last: its thread ends before what its callback fills goes
};

std::vector<FlatJsonObject> Records(const std::string& out) {
    std::vector<FlatJsonObject> records;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto record = ParseFlatJson(line);
        EXPECT_TRUE(record.has_value()) << line;
        if (record) records.push_back(*record);
    }
    return records;
}

int Count(const std::vector<FlatJsonObject>& records, const std::string& event,
          const std::string& port = "") {
    int n = 0;
    for (const auto& r : records) {
        if (r.at("event").text != event) continue;
        if (!port.empty() && (r.count("port") == 0 || r.at("port").text != port)) continue;
        ++n;
    }
    return n;
}

// What sha256sum prints for the file at path.
std::string FileSha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return CSha256::Hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Waits until the station's output holds n records of event.
bool WaitFor(CChildProcess& station, const std::string& event, int n,
             std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (Count(Records(station.Out()), event) >= n) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class StationTest : public ::testing::Test {
protected:
    CTestImages images;
    // Five packets: half a second on the line, long enough to be caught running.
    std::string file = images.WriteImage("unit.auc", CTestImages::Pattern(5000));
};

TEST_F(StationTest, ThreeUnitsOnEachOfFourPortsPassOnceEachAndTheFirstCancelLetsATransferFinish) {
    std::vector<std::unique_ptr<CBench>> benches;
    std::string ports;
    for (int k = 0; k < 4; ++k) {
        // On the first port the second unit stays on the line after its transfer.
        benches.push_back(std::make_unique<CBench>(3, k == 0 ? std::set<int>{2} : std::set<int>{}));
        ASSERT_TRUE(benches.back()->Start());
        ports += (k > 0 ? "," : "") + benches.back()->Port();
    }
    CChildProcess station;
    const std::string record = images.Dir() + "/record.sqlite";
    ASSERT_TRUE(station.Start(QUORVEL_SEND_PATH, {"--station", file, "--port", ports, "--swap-gap",
                                                  "0.8", "--json", "--record", record}));
    ASSERT_TRUE(WaitFor(station, "outcome", 11, 60s)) << station.Out() << station.Err();
    // The twelfth unit answers: the first cancel lets its transfer finish.
    ASSERT_TRUE(WaitFor(station, "start", 12, 30s)) << station.Out();
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(30s), 0) << station.Out() << station.Err();

    const auto records = Records(station.Out());
    EXPECT_EQ(Count(records, "stopping"), 1);
    EXPECT_EQ(Count(records, "outcome"), 12);
    int nPass = 0;
    for (const auto& r : records) {
        if (r.at("event").text != "outcome") continue;
        EXPECT_EQ(r.at("outcome").text, "success") << r.at("port").text;
        EXPECT_GE(r.at("unit").number, 1);
        EXPECT_LE(r.at("unit").number, 3);
        if (r.at("exit_status").number == 0) ++nPass;
    }
    EXPECT_EQ(nPass, 12);
    // Every unit's start names the image by its digest, however soon it started.
    const std::string digest = FileSha256(file);
    for (const auto& r : records)
        if (r.at("event").text == "start") {
            EXPECT_EQ(r.at("file_sha256").text, digest);
        }
    for (size_t k = 0; k < benches.size(); ++k) {
        EXPECT_EQ(Count(records, "outcome", benches[k]->Port()), 3);
        for (int unit = 1; unit <= 3; ++unit) {
            const auto flashes = benches[k]->Flashes(unit);
            EXPECT_EQ(flashes.first, 1) << "port " << k << " unit " << unit << " flashed twice";
            EXPECT_EQ(flashes.second, 1) << "port " << k << " unit " << unit;
        }
    }
    const auto& totals = records.back();
    EXPECT_EQ(totals.at("event").text, "station_totals");
    EXPECT_EQ(totals.at("units").number, 12);
    EXPECT_EQ(totals.at("passed").number, 12);

    // Twelve rows in the record, each a success, three on every port.
    CChildProcess history;
    ASSERT_TRUE(history.Start(QUORVEL_SEND_PATH, {"--history", "--record", record, "--csv"}));
    EXPECT_EQ(history.Wait(30s), 0) << history.Err();
    std::istringstream rows(history.Out());
    std::string header;
    std::getline(rows, header);
    int nRows = 0, nSuccess = 0;
    std::map<std::string, int> perPort;
    for (std::string row; std::getline(rows, row) && row.size() > 1;) {
        ++nRows;
        if (row.find(",success,") != std::string::npos) ++nSuccess;
        for (const auto& bench : benches)
            if (row.find(bench->Port() + ",") != std::string::npos) ++perPort[bench->Port()];
    }
    EXPECT_EQ(nRows, 12) << history.Out();
    EXPECT_EQ(nSuccess, 12) << history.Out();
    // Each row waited for the digest; none went without it.
    size_t nDigests = 0;
    for (size_t at = history.Out().find(digest); at != std::string::npos;
         at = history.Out().find(digest, at + 1))
        ++nDigests;
    EXPECT_EQ(nDigests, 12u) << history.Out();
    for (const auto& bench : benches) EXPECT_EQ(perPort[bench->Port()], 3) << bench->Port();
}

TEST_F(StationTest, AnAdapterPluggedInJoinsAndOneUnpluggedIsGreyedUntilItIsBack) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(images.Dir()) / "by-id";
    fs::create_directory(dir);
    CBench first(1);
    CBench second(1);
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
    fs::create_symlink(first.Port(), dir / "usb-First_Adapter-if00-port0");
    CChildProcess station;
    ASSERT_TRUE(station.Start(
        QUORVEL_SEND_PATH, {"--station", file, "--all-adapters", "--swap-gap", "0.8", "--json"},
        CChildProcess::Output::Pipe,
        {"QUORVEL_ADAPTER_DIR=" + dir.string(), "XDG_DATA_HOME=" + images.Dir()}));
    ASSERT_TRUE(WaitFor(station, "outcome", 1, 30s)) << station.Out() << station.Err();
    const std::string secondName = (dir / "usb-Second_Adapter-if00-port0").string();
    fs::create_symlink(second.Port(), secondName);
    ASSERT_TRUE(WaitFor(station, "joined", 1, 10s)) << station.Out();
    ASSERT_TRUE(WaitFor(station, "outcome", 2, 30s)) << station.Out();
    // The first adapter pulled while its port waits for the next unit, then put back.
    const std::string firstName = (dir / "usb-First_Adapter-if00-port0").string();
    fs::remove(firstName);
    ASSERT_TRUE(WaitFor(station, "unplugged", 1, 10s)) << station.Out();
    fs::create_symlink(first.Port(), firstName);
    ASSERT_TRUE(WaitFor(station, "back", 1, 10s)) << station.Out();
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(30s), 0) << station.Out() << station.Err();

    const auto records = Records(station.Out());
    EXPECT_EQ(Count(records, "joined", secondName), 1);
    EXPECT_EQ(Count(records, "outcome", secondName), 1);
    EXPECT_EQ(Count(records, "unplugged", firstName), 1);
    EXPECT_EQ(second.Flashes(1), std::make_pair(1, 1));
}

TEST_F(StationTest, TheSecondCancelEndsARunningTransferWithTheTerminateByteAndItIsCounted) {
    CBench bench(1);
    ASSERT_TRUE(bench.Start());
    const std::string big = images.WriteImage("big.auc", CTestImages::Pattern(200000));
    CChildProcess station;
    ASSERT_TRUE(station.Start(QUORVEL_SEND_PATH,
                              {"--station", big, "--port", bench.Port(), "--json"},
                              CChildProcess::Output::Pipe, {"XDG_DATA_HOME=" + images.Dir()}));
    ASSERT_TRUE(WaitFor(station, "start", 1, 30s)) << station.Out();
    station.Signal(SIGINT);
    ASSERT_TRUE(WaitFor(station, "stopping", 1, 10s)) << station.Out();
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(30s), 5) << station.Out() << station.Err();
    const auto records = Records(station.Out());
    ASSERT_EQ(Count(records, "outcome"), 1);
    for (const auto& r : records) {
        if (r.at("event").text == "outcome") {
            EXPECT_EQ(r.at("outcome").text, "cancelled");
        }
        // The unit was called while the digest was computed, perhaps: its start line has it.
        if (r.at("event").text == "start") {
            EXPECT_EQ(r.at("file_sha256").text, FileSha256(big));
        }
    }
    EXPECT_EQ(records.back().at("failed").number, 1);
}

// The station writes its units' records in the sender's schema: an outcome carries every field
// the sender's does, with the same figures for the same transfer, plus the unit.
TEST_F(StationTest, AUnitsRecordsCarryTheSendersFieldsAndFigures) {
    CBench alone(1);
    CBench bench(1);
    ASSERT_TRUE(alone.Start());
    ASSERT_TRUE(bench.Start());
    const std::string data = "XDG_DATA_HOME=" + images.Dir();
    CChildProcess sender;
    ASSERT_TRUE(sender.Start(QUORVEL_SEND_PATH, {"--json", "--port", alone.Port(), file},
                             CChildProcess::Output::Pipe, {data}));
    ASSERT_EQ(sender.Wait(60s), 0) << sender.Out() << sender.Err();
    CChildProcess station;
    ASSERT_TRUE(station.Start(QUORVEL_SEND_PATH,
                              {"--station", file, "--port", bench.Port(), "--json"},
                              CChildProcess::Output::Pipe, {data}));
    ASSERT_TRUE(WaitFor(station, "outcome", 1, 30s)) << station.Out() << station.Err();
    station.Signal(SIGINT);
    ASSERT_EQ(station.Wait(30s), 0) << station.Out() << station.Err();

    // The one record of event from each program.
    const auto only = [](const std::vector<FlatJsonObject>& records, const std::string& event) {
        FlatJsonObject found;
        for (const auto& r : records)
            if (r.at("event").text == event) found = r;
        EXPECT_EQ(Count(records, event), 1) << event;
        return found;
    };
    const auto sent = Records(sender.Out());
    const auto units = Records(station.Out());
    for (const std::string event : {"start", "outcome"}) {
        const FlatJsonObject mine = only(units, event);
        const FlatJsonObject theirs = only(sent, event);
        std::set<std::string> fields, expected;
        for (const auto& [key, value] : mine)
            if (key != "unit") fields.insert(key);
        for (const auto& [key, value] : theirs) expected.insert(key);
        EXPECT_EQ(fields, expected) << event;
        ASSERT_EQ(mine.count("unit"), 1u) << event;
        EXPECT_EQ(mine.at("unit").number, 1) << event;
    }
    // What does not depend on the clock or on how long the unit was called.
    const FlatJsonObject mine = only(units, "outcome");
    const FlatJsonObject theirs = only(sent, "outcome");
    for (const char* key : {"schema", "outcome", "exit_status", "text", "complete", "packets",
                            "packets_acked", "packets_sent", "packets_written", "resent",
                            "unrecognised_bytes", "bytes_acked", "events_dropped"}) {
        ASSERT_EQ(mine.count(key), 1u) << key;
        EXPECT_EQ(mine.at(key).kind, theirs.at(key).kind) << key;
        EXPECT_EQ(mine.at(key).text, theirs.at(key).text) << key;
        EXPECT_EQ(mine.at(key).flag, theirs.at(key).flag) << key;
    }
    EXPECT_EQ(mine.at("packets_sent").number, 5);
    EXPECT_GT(mine.at("bytes_per_s").number, 0);
    EXPECT_EQ(only(units, "start").at("file_sha256").text,
              only(sent, "start").at("file_sha256").text);
    // The wall clock to the millisecond, as the sender writes it.
    for (const auto& r : units)
        EXPECT_EQ(r.at("time").text.size(), std::string("2026-12-19T08:52:23.047Z").size())
            << r.at("time").text;
}

}  // namespace
