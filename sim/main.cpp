// quorvel-ird-sim: a receiver (IRD) on a pseudo-terminal, for trying the sender, the window and
// the tests without a receiver on the bench.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ird_simulator.h"
#include "protocol.h"
#include "sha256.h"

namespace {

std::mutex g_printLock;

// What one receiver has seen over all its sessions, for the closing summary.
struct Totals {
    int nSessions = 0;
    int nVerified = 0;
    std::uint64_t nPackets = 0;
    std::uint64_t nNacks = 0;
    std::uint64_t nBytesVerified = 0;
    std::string strLastDigest;
};

void PrintResult(const std::string& tag, const SimSessionResult& r, const std::string& outPath,
                 Totals& totals) {
    std::lock_guard lock(g_printLock);
    const char* t = tag.c_str();
    std::printf("%sSession %d: %s\n", t, r.nSession, SimOutcomeText(r.outcome));
    const SimCounters& c = r.counters;
    std::printf(
        "%s  %u packets received, %u accepted, %u NACKs sent (%u random), "
        "%u header NACKs, %llu bytes in\n",
        t, c.nPackets, c.nPacketsAccepted, c.nNacks, c.nRandomNacks, c.nHeaderNacks,
        static_cast<unsigned long long>(c.nBytesIn));
    if (c.nNoiseBytes || c.nDropped || c.nRepeats)
        std::printf("%s  line noise: %u bytes injected, %u host bytes lost, %u replies repeated\n",
                    t, c.nNoiseBytes, c.nDropped, c.nRepeats);
    ++totals.nSessions;
    totals.nPackets += c.nPackets;
    totals.nNacks += c.nNacks;
    if (r.bVerified) {
        std::printf("%sImage verified: %u bytes, %u packets, %s\n", t, r.nDataSize, r.nPacketCount,
                    r.strVerify.c_str());
        ++totals.nVerified;
        totals.nBytesVerified += r.nDataSize;
    } else {
        std::printf("%sImage not verified: %s\n", t, r.strVerify.c_str());
    }
    if (!r.image.empty()) {
        totals.strLastDigest = CSha256::Hex(r.image.data(), r.image.size());
        std::printf("%sImage SHA-256 (header + data, %zu bytes): %s\n", t, r.image.size(),
                    totals.strLastDigest.c_str());
    }
    if (!outPath.empty() && !r.image.empty()) {
        if (WriteSimImage(outPath, r.image))
            std::printf("%sImage written to %s\n", t, outPath.c_str());
        else
            std::printf("%sCould not write %s\n", t, outPath.c_str());
    }
    std::fflush(stdout);
}

// "0,3,7" -> {0, 3, 7}.
bool ParseIndexes(const std::vector<std::string>& items, std::set<std::uint32_t>& out) {
    for (const auto& item : items) {
        std::stringstream parts(item);
        std::string piece;
        while (std::getline(parts, piece, ',')) {
            if (piece.empty()) continue;
            char* end = nullptr;
            const unsigned long v = std::strtoul(piece.c_str(), &end, 0);
            if (!end || *end != '\0' || v >= MAX_PACKET_COUNT) return false;
            out.insert(static_cast<std::uint32_t>(v));
        }
    }
    return true;
}

// Receiver k of several gets its own link and output file: PATH0, PATH1, ...
std::string Numbered(const std::string& path, int k, int count) {
    if (path.empty() || count == 1) return path;
    return path + std::to_string(k);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "A simulated receiver (IRD) on a pseudo-terminal: point the sender's port at\n"
        "the path it prints (or at --link) and it answers the transfer protocol."};
    std::string linkPath, outPath;
    int baud = LINE_BAUD_RATE;
    int count = 1;
    SimOptions options;
    std::vector<std::string> nackList;
    bool once = false, trace = false;
    std::uint64_t seed = 0;
    int frameTimeout = -1, repeatAfter = -1;
    app.add_option("--link", linkPath,
                   "Symbolic link to create pointing at the slave (with --count: PATH0, PATH1...)");
    app.add_option("--out", outPath, "Write the received image (header + data) to FILE");
    app.add_option("--baud", baud, "Pace the line at this rate, 8N1 (0: as fast as possible)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--save-delay", options.nSaveDelayMs,
                   "Milliseconds of saving before the terminate request")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--nack", nackList, "Refuse these packet indexes once each (e.g. 0,3,7)");
    app.add_option("--header-nack", options.nHeaderNacks, "Refuse the first N headers")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--connect-after", options.nConnectAfter, "Answer only the K-th connect request")
        ->check(CLI::PositiveNumber);
    app.add_flag("--fail-terminate", options.bFailTerminate, "End with a fail terminate request");
    app.add_option("--early-terminate", options.nEarlyTerminateAfter,
                   "Terminate after N packets instead of asking for the next")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--silent-after", options.nSilentAfter, "Stop answering after N packets")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--hangup-after", options.nGoAwayAfter,
                   "Close the line after N packets (the sender sees a hang-up)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--nack-rate", options.dNackRate, "Refuse good packets at random, 0 to 1")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--noise-rate", options.dReplyNoiseRate,
                   "Put a random unrecognised byte before replies at this rate, 0 to 1")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--drop-rate", options.dDropRate,
                   "Lose the sender's bytes at this rate, 0 to 1 (not while connecting)")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--seed", seed, "Seed of the random choices (printed when not given)");
    app.add_option("--frame-timeout", frameTimeout,
                   "Milliseconds after which an incomplete frame is refused "
                   "(default 2000, 300 with --drop-rate)")
        ->check(CLI::PositiveNumber);
    app.add_option("--repeat-after", repeatAfter,
                   "Repeat a reply the sender did not answer within MS "
                   "(default off, 300 with --drop-rate)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--count", count, "Run N receivers at once")->check(CLI::Range(1, 64));
    app.add_flag("--once", once, "Exit after one session (else serve until interrupted)");
    app.add_flag("--trace", trace, "Print every byte and frame as it crosses the line");
    CLI11_PARSE(app, argc, argv);

    if (!ParseIndexes(nackList, options.nackPackets)) {
        std::fprintf(stderr, "quorvel-ird-sim: --nack takes packet indexes, e.g. 0,3,7\n");
        return 2;
    }
    options.nBaud = baud;
    options.bOnce = once;
    const bool lossy = options.dDropRate > 0;
    options.nFrameTimeoutMs = frameTimeout > 0 ? frameTimeout : lossy ? 300 : 2000;
    options.nRepeatAfterMs = repeatAfter >= 0 ? repeatAfter : lossy ? 300 : 0;
    const bool random = options.dNackRate > 0 || options.dReplyNoiseRate > 0 || lossy;
    if (app.count("--seed") == 0) seed = std::random_device{}() % 1'000'000;
    if (random) {
        std::printf("Random seed %llu (replay with --seed %llu)\n",
                    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    }

    // The simulators' threads inherit the mask, so only the wait below takes the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::vector<std::unique_ptr<CIrdSimulator>> sims;
    std::vector<Totals> totals(static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) {
        const std::string tag = count > 1 ? "[" + std::to_string(k) + "] " : "";
        SimOptions mine = options;
        mine.nSeed = seed + static_cast<std::uint64_t>(k);
        const std::string out = Numbered(outPath, k, count);
        Totals* sums = &totals[static_cast<size_t>(k)];
        mine.onSessionEnd = [tag, out, sums](const SimSessionResult& r) {
            PrintResult(tag, r, out, *sums);
        };
        if (trace) {
            mine.onLog = [tag](const SimLogEntry& e) {
                std::lock_guard lock(g_printLock);
                std::printf("%s%s\n", tag.c_str(), SimLogLine(e).c_str());
                std::fflush(stdout);
            };
        }
        auto sim = std::make_unique<CIrdSimulator>();
        sim->SetOptions(mine);
        if (!sim->Open(Numbered(linkPath, k, count))) {
            std::fprintf(stderr, "quorvel-ird-sim: %s\n", sim->LastError().c_str());
            return 2;
        }
        {
            std::lock_guard lock(g_printLock);
            std::printf("%sReceiver listening on %s\n", tag.c_str(), sim->SlavePath().c_str());
            if (!sim->LinkPath().empty())
                std::printf("%sLink %s -> %s\n", tag.c_str(), sim->LinkPath().c_str(),
                            sim->SlavePath().c_str());
            std::fflush(stdout);
        }
        sims.push_back(std::move(sim));
    }
    for (auto& sim : sims) {
        if (!sim->Start()) {
            std::fprintf(stderr, "quorvel-ird-sim: %s\n", sim->LastError().c_str());
            return 2;
        }
    }

    for (;;) {
        timespec tick{0, 100'000'000};
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) break;
        // Done when every receiver has had its one session, or has hung up for good.
        bool allDone = true;
        for (auto& sim : sims) {
            const int ended = sim->SessionsFinished();
            const auto last = ended >= 1 ? sim->Result(0) : std::nullopt;
            const bool gone = last && last->outcome == SimOutcome::WentAway;
            if (!(gone || (once && ended >= 1))) allDone = false;
        }
        if (allDone) break;
    }
    for (auto& sim : sims) sim->Stop();

    // The exit status speaks for the last session of every receiver.
    int status = 0;
    std::lock_guard lock(g_printLock);
    for (int k = 0; k < count; ++k) {
        const Totals& t = totals[static_cast<size_t>(k)];
        const std::string tag = count > 1 ? "[" + std::to_string(k) + "] " : "";
        std::printf(
            "%sSummary: %d sessions, %d verified, %llu packets, %llu NACKs, "
            "%llu bytes verified%s%s\n",
            tag.c_str(), t.nSessions, t.nVerified, static_cast<unsigned long long>(t.nPackets),
            static_cast<unsigned long long>(t.nNacks),
            static_cast<unsigned long long>(t.nBytesVerified),
            t.strLastDigest.empty() ? "" : ", last image SHA-256 ", t.strLastDigest.c_str());
        const auto last = sims[static_cast<size_t>(k)]->Result(0);
        if (!last || last->outcome != SimOutcome::Success || !last->bVerified) status = 1;
    }
    if (random) std::printf("Random seed was %llu\n", static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    return status;
}
