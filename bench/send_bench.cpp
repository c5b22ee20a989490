// The whole sender as a technician runs it, quorvel-send on Linux and quorvel-send.exe under
// Wine, against the simulated receiver paced at 115200 baud, with the figures taken from the
// receiver's own log: so the two rows compare the programs, not their start-up.
//
// line_eff_%: the share of the line's 11,520 bytes a second that arrived as image data, from
// the first connect request to the terminate acknowledgement. turn_us: how long the host takes
// to answer a receiver's code (from the receiver writing its code to the host's reply arriving,
// less the two bytes' time on the line), median and 90th percentile.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/protocol.h"
#if defined(QUORVEL_WINE64)
#include "wine_prefix.h"
#endif

using namespace std::chrono_literals;

namespace {

constexpr double LINE_BYTES_PER_SECOND = LINE_BAUD_RATE / 10.0;
constexpr double BYTE_US = 1e6 / LINE_BYTES_PER_SECOND;
constexpr std::uint32_t DATA_SIZE = 100 * 1024;

struct SendFigures {
    double dLineSeconds = 0;
    double dProgramCpuSeconds = 0;
    std::vector<double> turnsUs;
};

// CPU time of the children this process has waited for.
double ChildrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool Figures(const CIrdSimulator& sim, SendFigures& f, std::string& error) {
    const auto result = sim.Result();
    if (!result || result->outcome != SimOutcome::Success || !result->bVerified) {
        error = "the receiver did not verify the image";
        return false;
    }
    const std::vector<SimLogEntry> log = sim.Log();
    std::int64_t first = -1;
    std::int64_t last = -1;
    for (size_t i = 0; i < log.size(); ++i) {
        const SimLogEntry& e = log[i];
        if (e.kind == SimLogEntry::Note) continue;
        if (first < 0 && e.dir == SimDir::HostToIrd) first = e.nTimeUs;
        last = e.nTimeUs;
        // A receiver's code answered by a host's code: both one byte on the line.
        if (e.dir == SimDir::IrdToHost && e.kind == SimLogEntry::Code && i + 1 < log.size()) {
            const SimLogEntry& next = log[i + 1];
            if (next.dir == SimDir::HostToIrd && next.kind == SimLogEntry::Code)
                f.turnsUs.push_back(static_cast<double>(next.nTimeUs - e.nTimeUs) - 2 * BYTE_US);
        }
    }
    f.dLineSeconds = static_cast<double>(last - first) / 1e6;
    return f.dLineSeconds > 0;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void Publish(benchmark::State& state, const SendFigures& f) {
    const double bytesPerSecond = DATA_SIZE / f.dLineSeconds;
    state.SetIterationTime(f.dLineSeconds);
    state.counters["KB/s"] = bytesPerSecond / 1000.0;
    state.counters["line_eff_%"] = 100.0 * bytesPerSecond / LINE_BYTES_PER_SECOND;
    state.counters["turn_us_p50"] = Percentile(f.turnsUs, 0.5);
    state.counters["turn_us_p90"] = Percentile(f.turnsUs, 0.9);
    // The sender's own process over the transfer's time (under Wine without the Wine server).
    state.counters["prog_cpu_%"] = 100.0 * f.dProgramCpuSeconds / f.dLineSeconds;
}

// Runs program with the port argument to be filled in; the port is the simulator's, as the
// program names it.
template <typename Launch>
void RunSend(benchmark::State& state, Launch launch) {
    for (auto _ : state) {
        CIrdSimulator sim;
        SimOptions options;
        options.nBaud = LINE_BAUD_RATE;
        options.bOnce = true;
        sim.SetOptions(options);
        if (sim.Start() != 1) {
            state.SkipWithError("simulator did not start");
            break;
        }
        CTestImages images;
        const std::string file = images.WriteImage("bench.auc", CTestImages::Pattern(DATA_SIZE, 5));
        std::string error;
        SendFigures f;
        const int rc = launch(sim, file, error, f.dProgramCpuSeconds);
        if (rc != 0 || sim.WaitFinished(5s) != SimOutcome::Success || !Figures(sim, f, error)) {
            state.SkipWithError(("the transfer failed: " + error).c_str());
            break;
        }
        Publish(state, f);
    }
}

void BM_SendPaced115200_Native(benchmark::State& state) {
    RunSend(state,
            [](CIrdSimulator& sim, const std::string& file, std::string& error, double& cpu) {
                CChildProcess child;
                const double before = ChildrenCpuSeconds();
                if (!child.Start(QUORVEL_SEND_PATH, {"--quiet", "--port", sim.SlavePath(), file}))
                    return -2;
                const int rc = child.Wait(120s);
                cpu = ChildrenCpuSeconds() - before;
                error = child.Err();
                return rc;
            });
}
BENCHMARK(BM_SendPaced115200_Native)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

#if defined(QUORVEL_WINE64)
void BM_SendPaced115200_Wine(benchmark::State& state) {
    std::string reason;
    if (std::system(QUORVEL_MAKE_PREFIX " " QUORVEL_WINE64 " " QUORVEL_WINE_TEMPLATE) != 0 ||
        !CWinePrefix::Available(QUORVEL_SEND_EXE, reason)) {
        state.SkipWithError(("no Wine prefix: " + reason).c_str());
        for (auto _ : state) {
        }
        return;
    }
    RunSend(state,
            [](CIrdSimulator& sim, const std::string& file, std::string& error, double& cpu) {
                CWinePrefix prefix;
                if (!prefix.Create() || !prefix.Map("COM10", sim.SlavePath()) || !prefix.Start()) {
                    error = "the prefix did not start";
                    return -2;
                }
                CChildProcess child;
                const double before = ChildrenCpuSeconds();
                if (!child.Start(prefix.Program(),
                                 prefix.Args(QUORVEL_SEND_EXE, {"--quiet", "--port", "COM10",
                                                                CWinePrefix::WindowsPath(file)})))
                    return -2;
                const int rc = child.Wait(120s);
                cpu = ChildrenCpuSeconds() - before;
                prefix.Stop();  // before the simulator's line closes
                error = child.Err();
                return rc;
            });
}
BENCHMARK(BM_SendPaced115200_Wine)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace
