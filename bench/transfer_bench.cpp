// Whole transfers through the real engine, link and simulated receiver on a pseudo-terminal.
//
// Unpaced, the receiver answers as fast as the pty carries bytes, so the throughput shows what
// the engine itself costs: it runs its passes back to back, and any wait of its own would pull
// the figure down towards the line rate. Paced at 115200 baud, the figure is the share of the
// line that reaches the receiver as image data.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recording_owner.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/control_ids.h"
#include "transfer/downloader.h"
#include "transfer/messages.h"

using namespace std::chrono_literals;

namespace {

// 8N1: ten bits on the line for every byte.
constexpr double LINE_BYTES_PER_SECOND = LINE_BAUD_RATE / 10.0;

// What one transfer showed.
struct TransferFigures {
    double dSeconds = 0;             // StartTransfer until the engine is idle again
    std::uint32_t nPackets = 0;      // packet frames the receiver got
    std::uint32_t nDataPasses = 0;   // passes of the data phase
    std::uint32_t nRetryPasses = 0;  // passes that counted a failed step
    std::uint32_t nMaxRetry = 0;
    std::uint32_t nNacks = 0;
    std::uint64_t nLineBytes = 0;  // every byte either way, frames and codes
};

// The passes that move packets: four per packet on a line that never makes the host wait out a
// read timeout (the final packet's acknowledgement shows the saving text instead).
const std::set<std::string> DATA_PHASE_TEXTS = {CDownloader::StateText(STATUS_WAIT_DATA_REQ),
                                                 CDownloader::StateText(STATUS_SEND_DATA),
                                                 CDownloader::StateText(STATUS_WAIT_DATA_ACK),
                                                 CDownloader::StateText(STATUS_SEND_DATA_ACK),
                                                 CDownloader::StateText(STATUS_SEND_DATA_NACK),
                                                 TEXT_SAVING};

class CTransferRig {
public:
    // Starts the receiver and readies the engine on its pty with an image of dataSize bytes.
    bool Setup(const SimOptions& options, std::uint32_t dataSize, std::string& error) {
        m_nDataSize = dataSize;
        m_sim.SetOptions(options);
        if (m_sim.Start() != 1) {
            error = "simulator: " + m_sim.LastError();
            return false;
        }
        m_owner.strPort = m_sim.SlavePath();
        m_owner.strFilePath = m_images.WriteImage("bench.auc", CTestImages::Pattern(dataSize, 5));
        if (m_engine.Init(&m_owner, m_sim.SlavePath().c_str()) != 1) {
            error = "engine Init failed";
            return false;
        }
        return true;
    }

    // One whole transfer; false (with the reason) unless the receiver verified the image.
    bool Run(TransferFigures& f, std::string& error) {
        m_owner.Clear();
        m_sim.ClearLog();
        const auto start = std::chrono::steady_clock::now();
        if (m_engine.StartTransfer() != 1) {
            error = "StartTransfer refused";
            return false;
        }
        // Generous: a paced megabyte takes about 90 s.
        if (!m_owner.WaitForFinishes(1, 600s)) {
            error = "no finish within the time";
            return false;
        }
        while (!m_engine.IsIdle()) std::this_thread::yield();
        const auto end = std::chrono::steady_clock::now();
        ++m_nSessions;
        if (m_sim.WaitFinished(5s, m_nSessions) != SimOutcome::Success) {
            error = "receiver did not end with success";
            return false;
        }
        const auto result = m_sim.Result(m_nSessions);
        if (!result || !result->bVerified || result->nDataSize != m_nDataSize) {
            error = "receiver did not verify the image: " +
                    (result ? result->strVerify : std::string("no result"));
            return false;
        }

        f = TransferFigures{};
        f.dSeconds = std::chrono::duration<double>(end - start).count();
        f.nPackets = result->counters.nPackets;
        f.nNacks = result->counters.nNacks;
        f.nLineBytes = result->counters.nBytesIn + result->counters.nBytesOut;
        for (const auto& t : m_owner.Texts(IDC_LAST_STATUS))
            if (DATA_PHASE_TEXTS.count(t) != 0) ++f.nDataPasses;
        for (const auto& t : m_owner.Texts(IDC_RETRY)) {
            const auto n = static_cast<std::uint32_t>(std::stoul(t));
            if (n != 0) ++f.nRetryPasses;
            f.nMaxRetry = std::max(f.nMaxRetry, n);
        }
        return true;
    }

private:
    // Destroyed in reverse: the engine goes before the owner it reports to and the receiver.
    CIrdSimulator m_sim;
    CRecordingOwner m_owner;
    CDownloader m_engine;
    CTestImages m_images;
    std::uint32_t m_nDataSize = 0;
    int m_nSessions = 0;
};

// Runs the transfers and publishes the averages as counters.
void RunTransfers(benchmark::State& state, const SimOptions& options, std::uint32_t dataSize,
                  bool bPaced) {
    CTransferRig rig;
    std::string error;
    if (!rig.Setup(options, dataSize, error)) {
        state.SkipWithError(error.c_str());
        for (auto _ : state) {
        }
        return;
    }
    double seconds = 0;
    double packets = 0, dataPasses = 0, retryPasses = 0, nacks = 0, maxRetry = 0, lineBytes = 0;
    std::int64_t done = 0;
    for (auto _ : state) {
        TransferFigures f;
        if (!rig.Run(f, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(f.dSeconds);
        seconds += f.dSeconds;
        packets += f.nPackets;
        dataPasses += f.nDataPasses;
        retryPasses += f.nRetryPasses;
        nacks += f.nNacks;
        lineBytes += static_cast<double>(f.nLineBytes);
        maxRetry = std::max(maxRetry, static_cast<double>(f.nMaxRetry));
        ++done;
    }
    if (done == 0 || seconds <= 0) return;

    const double bytesPerSecond =
        static_cast<double>(dataSize) * static_cast<double>(done) / seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(dataSize) * done);
    state.counters["KB/s"] = bytesPerSecond / 1000.0;
    if (bPaced) {
        state.counters["line_eff_%"] = 100.0 * bytesPerSecond / LINE_BYTES_PER_SECOND;
        // The best a stop-and-wait line can do: data bytes over all bytes it carries (packet
        // framing, the final packet's padding, the codes). The gap to line_eff_% is idle line.
        state.counters["ceiling_%"] =
            100.0 * static_cast<double>(dataSize) * static_cast<double>(done) / lineBytes;
        state.counters["line_busy_%"] = 100.0 * lineBytes / LINE_BYTES_PER_SECOND / seconds;
    } else
        state.counters["x_line"] = bytesPerSecond / LINE_BYTES_PER_SECOND;
    state.counters["packets"] = packets / static_cast<double>(done);
    state.counters["passes/pkt"] = packets > 0 ? dataPasses / packets : 0;
    state.counters["retry_passes"] = retryPasses / static_cast<double>(done);
    state.counters["max_retry"] = maxRetry;
    state.counters["nacks"] = nacks / static_cast<double>(done);
}

// An unpaced receiver: x_line is the throughput over the line rate, far above 1 unless the
// engine waits on its own.
void BM_TransferUnpaced(benchmark::State& state) {
    RunTransfers(state, SimOptions{}, static_cast<std::uint32_t>(state.range(0)) * 1024u, false);
}
BENCHMARK(BM_TransferUnpaced)
    ->ArgName("KiB")
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A receiver on a real 115200 baud line (about 10 s): line_eff_% is the share of the line's
// 11,520 bytes a second that arrives as image data.
void BM_TransferPaced115200_OneRun(benchmark::State& state) {
    SimOptions options;
    options.nBaud = LINE_BAUD_RATE;
    RunTransfers(state, options, static_cast<std::uint32_t>(state.range(0)) * 1024u, true);
}
BENCHMARK(BM_TransferPaced115200_OneRun)
    ->ArgName("KiB")
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
