// The flash record's cost: what a line thread pays to hand over a row (Begin and End only
// queue it), and how long the row takes to be committed to the embedded file, from one port and
// from 32 side by side. Figures per row in milliseconds: median, 99th percentile, worst.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "record/flash_record.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TempRecord {
    TempRecord() {
        char dir[] = "/tmp/quorvel-record-bench-XXXXXX";
        if (mkdtemp(dir)) m_dir = dir;
    }
    ~TempRecord() {
        std::string cmd = "rm -rf '" + m_dir + "'";
        if (!m_dir.empty() && std::system(cmd.c_str()) != 0) std::abort();
    }
    std::string File() const { return m_dir + "/record.sqlite"; }
    std::string m_dir;
};

FlashStart Start(int port) {
    FlashStart s;
    s.strPort = "/dev/pts/" + std::to_string(port);
    s.strImageFile = "main.auc";
    s.strImageKind = FLASH_KIND_IRD;
    s.nDataSize = 1 << 20;
    s.strSha256 = std::string(64, 'e');
    return s;
}

FlashEnd End() {
    FlashEnd e;
    e.strOutcome = "success";
    e.nExitCode = 0;
    e.strMessage = "Download end successfully.";
    e.nPackets = e.nAcknowledged = 1028;
    e.dSeconds = 91.4;
    return e;
}

void Report(benchmark::State& state, std::vector<double>& ms, const char* prefix) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    state.counters[std::string(prefix) + "p50_ms"] = at(0.50);
    state.counters[std::string(prefix) + "p99_ms"] = at(0.99);
    state.counters[std::string(prefix) + "max_ms"] = ms.back();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One port: the transfer's end handed over (the line thread's cost), then committed.
void BM_RecordRowOnePort(benchmark::State& state) {
    TempRecord dir;
    std::string error;
    auto rec = CFlashRecord::Open(dir.File(), error, "bench");
    if (!rec) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<double> handOver, committed;
    for (auto _ : state) {
        std::string id = rec->Begin(Start(0));
        rec->WaitCommitted(std::chrono::seconds(30));
        auto t0 = Clock::now();
        rec->End(id, End());
        auto t1 = Clock::now();
        rec->WaitCommitted(std::chrono::seconds(30));
        auto t2 = Clock::now();
        handOver.push_back(Ms(t1 - t0));
        committed.push_back(Ms(t2 - t0));
    }
    Report(state, handOver, "queue_");
    Report(state, committed, "commit_");
}
BENCHMARK(BM_RecordRowOnePort)->Iterations(400)->UseRealTime()->Unit(benchmark::kMillisecond);

// 32 ports side by side, each ending its transfers at moments of its own (a few milliseconds
// apart, as units finish on a busy station), each waiting for its row before its next unit.
void BM_RecordRow32Ports(benchmark::State& state) {
    TempRecord dir;
    std::string error;
    auto rec = CFlashRecord::Open(dir.File(), error, "bench");
    if (!rec) {
        state.SkipWithError(error.c_str());
        return;
    }
    constexpr int kPorts = 32, kUnits = 10;
    std::mutex mutex;
    std::vector<double> handOver, committed;
    for (auto _ : state) {
        std::vector<std::thread> lines;
        for (int p = 0; p < kPorts; ++p) {
            lines.emplace_back([&, p] {
                std::vector<double> mineHand, mineCommit;
                for (int u = 0; u < kUnits; ++u) {
                    // 0..31 ms apart, differently for each port.
                    std::this_thread::sleep_for(std::chrono::milliseconds((p * 7 + u * 13) % 32));
                    std::string id = rec->Begin(Start(p));
                    rec->WaitCommitted(std::chrono::seconds(30));
                    auto t0 = Clock::now();
                    rec->End(id, End());
                    auto t1 = Clock::now();
                    rec->WaitCommitted(std::chrono::seconds(30));
                    auto t2 = Clock::now();
                    mineHand.push_back(Ms(t1 - t0));
                    mineCommit.push_back(Ms(t2 - t0));
                }
                std::lock_guard<std::mutex> lock(mutex);
                handOver.insert(handOver.end(), mineHand.begin(), mineHand.end());
                committed.insert(committed.end(), mineCommit.begin(), mineCommit.end());
            });
        }
        for (auto& t : lines) t.join();
    }
    Report(state, handOver, "queue_");
    Report(state, committed, "commit_");
}
BENCHMARK(BM_RecordRow32Ports)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
