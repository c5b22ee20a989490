// The link's read timing on a pseudo-terminal: how soon a waiting ReadChar sees a byte that the
// far end writes, and how long its polling window lasts when nothing comes.
#include <benchmark/benchmark.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "serial/com_port.h"
#include "serial/link_timings.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* SETTINGS = "115200,N,8,1";

// Skips the benchmark with why; the library still wants its loop run (it runs none here).
void Skip(benchmark::State& state, const char* why) {
    state.SkipWithError(why);
    for (auto _ : state) {
    }
}

// A link opened on a fresh pty; false, the benchmark skipped with the reason, when either failed.
bool OpenLink(CPtyPair& pty, CComPort& port, benchmark::State& state) {
    if (!pty.Ok()) {
        Skip(state, "no pseudo-terminal");
        return false;
    }
    port.SetMessageHandler([](const std::string&, const std::string&) {});
    if (port.Open(pty.SlavePath().c_str(), SETTINGS) != 1) {
        Skip(state, "link did not open on the pty");
        return false;
    }
    return true;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto i = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

// Each iteration's time, handed to the library as the manual time and kept in microseconds for
// the percentiles.
class CIterationTimes {
public:
    void Add(benchmark::State& state, Clock::duration time) {
        const double seconds = std::chrono::duration<double>(time).count();
        state.SetIterationTime(seconds);
        m_micros.push_back(seconds * 1e6);
    }
    double Percentile(double p) const { return ::Percentile(m_micros, p); }

private:
    std::vector<double> m_micros;
};

// The far end writes one byte while ReadChar is inside its polling window; the figure is the
// time from that write to ReadChar's return.
void BM_ReadCharWakeUp(benchmark::State& state) {
    CPtyPair pty;
    CComPort port;
    if (!OpenLink(pty, port, state)) return;
    CIterationTimes latencies;
    int n = 0;
    for (auto _ : state) {
        // The byte lands at a different point of the 1 ms waits each time.
        const auto delay = std::chrono::microseconds(3000 + (n++ % 17) * 61);
        Clock::time_point written;
        std::thread far([&] {
            std::this_thread::sleep_for(delay);
            written = Clock::now();
            const unsigned char byte = 0xE8;
            if (write(pty.MasterFd(), &byte, 1) != 1) written = Clock::time_point{};
        });
        unsigned char got = 0;
        const int r = port.ReadChar(&got);
        const auto returned = Clock::now();
        far.join();
        if (r != 1 || got != 0xE8 || written == Clock::time_point{}) {
            state.SkipWithError("the byte did not arrive within the polling window");
            break;
        }
        latencies.Add(state, returned - written);
    }
    state.counters["median_us"] = latencies.Percentile(0.50);
    state.counters["p99_us"] = latencies.Percentile(0.99);
    state.counters["max_us"] = latencies.Percentile(1.0);
}
BENCHMARK(BM_ReadCharWakeUp)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A byte already waiting is taken by the immediate try, without any wait.
void BM_ReadCharWaiting(benchmark::State& state) {
    CPtyPair pty;
    CComPort port;
    if (!OpenLink(pty, port, state)) return;
    CIterationTimes times;
    for (auto _ : state) {
        const unsigned char byte = 0xE7;
        bool queued = write(pty.MasterFd(), &byte, 1) == 1;
        // The pty hands the byte over a moment later; wait until the slave side holds it.
        int waiting = 0;
        for (int i = 0; queued && i < 10000; ++i) {
            if (ioctl(pty.SlaveHoldFd(), FIONREAD, &waiting) == 0 && waiting > 0) break;
            std::this_thread::sleep_for(std::chrono::microseconds(10));
        }
        queued = queued && waiting > 0;
        unsigned char got = 0;
        const auto start = Clock::now();
        const int r = port.ReadChar(&got);
        const auto end = Clock::now();
        if (!queued || r != 1 || got != 0xE7) {
            state.SkipWithError("the waiting byte was not returned");
            break;
        }
        times.Add(state, end - start);
    }
    state.counters["median_us"] = times.Percentile(0.50);
    state.counters["p99_us"] = times.Percentile(0.99);
}
BENCHMARK(BM_ReadCharWaiting)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Nothing arrives: the immediate try and 50 polls after waits of 1 ms each.
void BM_ReadCharNothing(benchmark::State& state) {
    CPtyPair pty;
    CComPort port;
    if (!OpenLink(pty, port, state)) return;
    std::vector<double> times;
    for (auto _ : state) {
        unsigned char got = 0x5A;
        const auto start = Clock::now();
        const int r = port.ReadChar(&got);
        const auto end = Clock::now();
        if (r != 0 || got != 0x5A) {
            state.SkipWithError("a silent line returned a byte");
            break;
        }
        times.push_back(std::chrono::duration<double>(end - start).count() * 1e3);
    }
    const double median = Percentile(times, 0.50);
    state.counters["median_ms"] = median;
    state.counters["max_ms"] = Percentile(times, 1.0);
    state.counters["window_ms"] = static_cast<double>(READ_WINDOW.count());
}
BENCHMARK(BM_ReadCharNothing)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
