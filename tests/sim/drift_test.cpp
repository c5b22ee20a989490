// A receiver out of step with the host, through the real engine over a pseudo-terminal: reply
// bits flipped on the line (an ACK read as a NACK shifts the host one slot against the
// receiver), replies said twice, a receiver that floods one code. Every run must end, by an
// outcome or in silence bound for the retry limit, and none may end in a success with an image
// the receiver did not store exactly: the host's bytes cross clean here, so every frame passes
// the receiver's checks and only a packet stored in the wrong slot could differ.
//
// The seeds are fixed per row and printed with every transfer; QUORVEL_TEST_SEED=N runs every
// row from seed N instead; QUORVEL_DRIFT_RUNS=K runs K transfers a row, QUORVEL_DRIFT_PACKETS=P
// sends images of P packets and QUORVEL_DRIFT_RATE=R puts R in place of a row's rate (the
// figures in docs/reliability.md).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "sim/ird_simulator.h"
#include "sim_transfer.h"
#include "test_image.h"
#include "transfer/downloader.h"
#include "transfer/transfer_outcome.h"

using namespace std::chrono_literals;

namespace {

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
    const char* env = std::getenv(name);
    return env && *env ? std::strtoull(env, nullptr, 10) : fallback;
}

struct DriftCase {
    const char* name;
    std::function<void(SimOptions&, double)> faults;  // with the rate
    double dRate;
    std::uint32_t nPackets;
    std::uint64_t nSeed;  // the first seed of the row
    int nRuns;
};

struct DriftRun {
    TransferOutcome outcome = TransferOutcome::None;
    bool bIdentical = false;
    bool bSilent = false;  // still waiting in silence at the bound: bound for the retry limit
    bool bEndless = false;
    std::string strTranscript;
};

// A run of 100 packets ends within a second or two on a quiet machine; the progress bound is
// shortened to a few seconds so that the flooding receiver's end does not take a minute.
constexpr auto BOUND = 10s;
constexpr auto PROGRESS = 3s;
// After the bound: a run whose failed steps grow by 20 in 2 s waits in silence (a receiver
// that meant to answer would have); one that keeps succeeding without an end has none.
constexpr auto LOOK = 2s;
constexpr std::uint32_t SILENT_STEPS = 20;

DriftRun Transfer(SimOptions options, std::uint32_t nPackets) {
    DriftRun run;
    options.nFrameTimeoutMs = 60;  // a frame cut short is refused soon
    const std::uint32_t size = nPackets * 1021 - 500;
    const auto data = CTestImages::Pattern(size, static_cast<std::uint32_t>(options.nSeed));
    TransferBounds bounds;
    bounds.progress = PROGRESS;
    CSimTransfer<> transfer;
    CIrdSimulator& sim = transfer.sim;
    CDownloader& engine = transfer.engine;
    EXPECT_TRUE(transfer.Prepare(data, options, bounds)) << sim.LastError();
    EXPECT_EQ(engine.StartTransfer(), 1);
    if (!engine.WaitIdle(BOUND)) {
        const std::uint32_t before = engine.Retry();
        if (!engine.WaitIdle(LOOK)) {
            run.bSilent = engine.Retry() >= before + SILENT_STEPS;
            run.bEndless = !run.bSilent;
            engine.Stop();
        }
    }
    engine.Shutdown();
    sim.Stop();
    run.outcome = run.bSilent ? TransferOutcome::NoResponse : engine.LastResult().outcome;
    auto image = CTestImages::Header(MAGIC_IRD_UPGRADE, size);
    image.insert(image.end(), data.begin(), data.end());
    run.bIdentical = sim.Current().image == image;
    run.strTranscript = sim.Transcript(true);
    if (run.strTranscript.size() > 600)
        run.strTranscript = "..." + run.strTranscript.substr(run.strTranscript.size() - 600);
    return run;
}

class Drift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(Drift, EveryRunEndsAndNoSuccessIsCorrupt) {
    const DriftCase& c = GetParam();
    const std::uint64_t first = EnvNumber("QUORVEL_TEST_SEED", c.nSeed);
    const std::uint64_t runs = EnvNumber("QUORVEL_DRIFT_RUNS", static_cast<std::uint64_t>(c.nRuns));
    const std::uint32_t packets =
        static_cast<std::uint32_t>(EnvNumber("QUORVEL_DRIFT_PACKETS", c.nPackets));
    const char* rateText = std::getenv("QUORVEL_DRIFT_RATE");
    const double rate = rateText && *rateText ? std::strtod(rateText, nullptr) : c.dRate;
    int exact = 0, failed = 0, corrupt = 0;
    for (std::uint64_t seed = first; seed < first + runs; ++seed) {
        SimOptions o;
        o.nSeed = seed;
        c.faults(o, rate);
        const DriftRun run = Transfer(o, packets);
        SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed) +
                     " (replay: QUORVEL_TEST_SEED=" + std::to_string(seed) + ")");
        std::printf("%-14s seed %-5llu %-12s%s\n", c.name, static_cast<unsigned long long>(seed),
                    run.bEndless ? "NO END" : OutcomeWord(run.outcome),
                    run.outcome == TransferOutcome::Success && !run.bIdentical ? " CORRUPT" : "");
        EXPECT_FALSE(run.bEndless) << "neither an end nor silence; line: " << run.strTranscript;
        if (run.outcome == TransferOutcome::Success) {
            EXPECT_TRUE(run.bIdentical) << "a success with packets in the wrong slots; line: "
                                        << run.strTranscript;
            ++(run.bIdentical ? exact : corrupt);
        } else {
            ++failed;
        }
    }
    std::printf("%s at %g: %llu runs of %u packets, %d exact, %d fail, %d corrupt\n", c.name,
                rate, static_cast<unsigned long long>(runs), packets, exact, failed, corrupt);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Drift,
    ::testing::Values(
        DriftCase{"ReplyFlips", [](SimOptions& o, double r) { o.dReplyFlipRate = r; }, 3e-3, 100,
                  1000, 12},
        DriftCase{"ReplyDoubled", [](SimOptions& o, double r) { o.dReplyDupRate = r; }, 1e-2, 100,
                  2000, 12},
        // A receiver stuck in one code: the header wait takes each as a success.
        DriftCase{"Flood", [](SimOptions& o, double) { o.nFloodCode = CMD_CONNECT_ACK; }, 0, 10,
                  3000, 2},
        // Refusals without end, in any waiting state.
        DriftCase{"FloodNacks", [](SimOptions& o, double) { o.nFloodCode = CMD_DATA_NACK; }, 0, 10,
                  4000, 2}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
