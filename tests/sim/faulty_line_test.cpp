// Transfers through the real engine to the simulator over a pseudo-terminal while the line
// misbehaves: for each kind and rate of fault and each seed, the outcome the handshake gives,
// and never a success reported for an image the receiver did not store exactly, unless the
// simulator counted that the receiver's checks provably could not see the change.
//
// The seeds are fixed per row and printed with every transfer; QUORVEL_TEST_SEED=N runs every
// row with seeds N, N+1, ... instead, to replay one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "line_fault.h"
#include "sim/ird_simulator.h"
#include "sim_transfer.h"
#include "test_image.h"
#include "transfer/downloader.h"
#include "transfer/transfer_outcome.h"

using namespace std::chrono_literals;

namespace {

// 20 packets: enough for every kind of fault to land at the lower rates too.
constexpr std::uint32_t IMAGE_SIZE = 20 * 1021 - 300;

std::uint64_t BaseSeed(std::uint64_t fallback) {
    const char* env = std::getenv("QUORVEL_TEST_SEED");
    return env && *env ? std::strtoull(env, nullptr, 10) : fallback;
}

struct LineCase {
    LineFaults faults;
    std::set<TransferOutcome> outcomes;  // what the handshake may end in on this line
    std::uint64_t nSeed;                 // the first seed of the row
    int nSeeds = 3;                      // transfers in the row, one seed each
};

struct Run {
    TransferResult result;
    SimSessionResult received;
    bool bIdentical = false;
    bool bStuck = false;  // still waiting in silence at the bound: bound for the retry limit
    std::string strTranscript;
};

// A transfer of 20 packets ends within a second on a quiet machine. One still running after
// this is looked at more closely: it may be slow, or waiting for a receiver that will not speak
// again.
constexpr auto BOUND = std::chrono::seconds(8);
// A look: the engine's consecutive failed steps at its start and at its end. Twenty more with
// no success between them is more than a second of silence, in which a receiver that meant to
// answer (it asks again after 60 ms) would have.
constexpr auto LOOK = std::chrono::seconds(2);
constexpr std::uint32_t SILENT_STEPS = 20;
constexpr int MAX_LOOKS = 60;

// One transfer of a fresh image to a fresh simulator with these options.
Run Transfer(SimOptions options) {
    Run run;
    // Quick to notice a lost byte, and what a receiver on a bad line does anyway.
    options.nFrameTimeoutMs = 60;
    options.nRepeatAfterMs = 60;
    options.nGiveUpAfterNacks = 8;
    const auto data = CTestImages::Pattern(IMAGE_SIZE, static_cast<std::uint32_t>(options.nSeed));
    CSimTransfer<> transfer;
    // Served until stopped: a restart ends the receiver's session, not its line.
    transfer.bOneSession = false;
    CIrdSimulator& sim = transfer.sim;
    CDownloader& engine = transfer.engine;
    EXPECT_TRUE(transfer.Prepare(data, options)) << sim.LastError();
    EXPECT_EQ(engine.StartTransfer(), 1);
    if (!engine.WaitIdle(BOUND)) {
        // Waiting out the retry limit (80 s of silence) would tell nothing more.
        for (int look = 0; !run.bStuck; ++look) {
            const std::uint32_t before = engine.Retry();
            if (engine.WaitIdle(LOOK)) break;
            run.bStuck = engine.Retry() >= before + SILENT_STEPS;
            if (look == MAX_LOOKS) {
                ADD_FAILURE() << "neither ending nor waiting in silence";
                break;
            }
        }
        if (run.bStuck) engine.Stop();
    }
    engine.Shutdown();
    sim.Stop();
    run.result = engine.LastResult();
    run.received = sim.Current();
    auto image = CTestImages::Header(MAGIC_IRD_UPGRADE, IMAGE_SIZE);
    image.insert(image.end(), data.begin(), data.end());
    run.bIdentical = run.received.image == image;
    run.strTranscript = sim.Transcript(true);
    if (const char* dump = std::getenv("QUORVEL_SIM_TRACE")) {
        if (FILE* f = std::fopen(dump, "w")) {
            for (const auto& e : sim.Log()) std::fprintf(f, "%s\n", SimLogLine(e).c_str());
            std::fclose(f);
        }
    }
    if (run.strTranscript.size() > 600)
        run.strTranscript = "..." + run.strTranscript.substr(run.strTranscript.size() - 600);
    return run;
}

void CheckRun(const LineCase& c, std::uint64_t seed, const Run& run) {
    const SimCounters& n = run.received.counters;
    const std::string name = c.faults.Name();
    SCOPED_TRACE(name + " seed " + std::to_string(seed) +
                 " (replay: QUORVEL_TEST_SEED=" + std::to_string(seed) + ")");
    const TransferOutcome outcome = run.bStuck ? TransferOutcome::NoResponse : run.result.outcome;
    std::printf("%-18s seed %-4llu %-10s %2u/%2u packets acked, %3llu faults, %u undetected\n",
                name.c_str(), static_cast<unsigned long long>(seed), OutcomeWord(outcome),
                run.result.nPacketsAcked, run.result.nPacketCount,
                static_cast<unsigned long long>(n.LineFaults()), n.nUndetected);
    EXPECT_TRUE(c.outcomes.count(outcome))
        << "outcome " << OutcomeWord(outcome)
        << "; receiver: " << SimOutcomeText(run.received.outcome) << ", " << run.received.strVerify
        << "\nline: " << run.strTranscript;
    if (run.result.outcome == TransferOutcome::Success) {
        // The one way a success may carry another image: a change the checks cannot see,
        // which the simulator counted.
        EXPECT_TRUE(run.bIdentical || n.nUndetected > 0)
            << "a success with a corrupt image; receiver: " << run.received.strVerify;
        if (!run.bIdentical) {
            EXPECT_FALSE(run.received.bVerified);
        }
    }
    if (run.bIdentical && n.nUndetected == 0 && run.received.bVerified) {
        EXPECT_NE(run.result.outcome, TransferOutcome::Incomplete)
            << "the whole image arrived yet the engine calls it incomplete";
    }
}

class FaultyLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(FaultyLine, OutcomeAsTheHandshakeGivesAndNoCorruptSuccess) {
    const LineCase& c = GetParam();
    const std::uint64_t first = BaseSeed(c.nSeed);
    for (std::uint64_t seed = first; seed < first + static_cast<std::uint64_t>(c.nSeeds); ++seed) {
        SimOptions o;
        o.nSeed = seed;
        c.faults.Apply(o);
        CheckRun(c, seed, Transfer(o));
    }
}

const std::set<TransferOutcome> SUCCESS = {TransferOutcome::Success};
// Where faults may desynchronise the two sides, the receiver gives up, ends early, or both
// wait for the other until the retry limit.
const std::set<TransferOutcome> ENDED = {TransferOutcome::Success, TransferOutcome::Fail,
                                         TransferOutcome::Incomplete, TransferOutcome::NoResponse};

INSTANTIATE_TEST_SUITE_P(
    Rates, FaultyLine,
    ::testing::Values(LineCase{{LineFault::Clean}, SUCCESS, 1},
                      LineCase{{LineFault::HostNoise, 1e-5}, SUCCESS, 10},
                      LineCase{{LineFault::HostNoise, 1e-4}, ENDED, 20},
                      LineCase{{LineFault::HostNoise, 1e-3}, ENDED, 30},
                      LineCase{{LineFault::HostNoise, 1e-2}, ENDED, 40},
                      LineCase{{LineFault::HostDrops, 1e-4}, ENDED, 50},
                      LineCase{{LineFault::HostDrops, 1e-3}, ENDED, 60},
                      LineCase{{LineFault::PacketLoss, 0.2}, ENDED, 70},
                      LineCase{{LineFault::ReplyNoise, 0.2}, SUCCESS, 80},
                      LineCase{{LineFault::ReplyChanged, 1e-2}, ENDED, 90},
                      LineCase{{LineFault::ReplyChanged, 5e-2}, ENDED, 100},
                      LineCase{{LineFault::ReplyDrops, 2e-2}, ENDED, 110},
                      LineCase{{LineFault::ReplyDoubled, 2e-2}, ENDED, 120},
                      LineCase{{LineFault::Mixed, 1e-2}, ENDED, 130},
                      // A receiver that goes quiet mid-data leaves the engine to its retry limit;
                      // the slow test waits that out.
                      LineCase{{LineFault::Restarts, 0.2},
                               {TransferOutcome::NoResponse, TransferOutcome::Success},
                               140,
                               1},
                      LineCase{
                          {LineFault::StopsAnswering, 7}, {TransferOutcome::NoResponse}, 150, 1}),
    [](const auto& row) { return row.param.faults.Identifier(); });

}  // namespace
