// quorvel-ird-sim: a receiver (IRD) on a pseudo-terminal, for trying the sender, the window and
// the tests without a receiver on the bench.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ird_simulator.h"
#include "protocol.h"

namespace {

std::mutex g_printLock;

void PrintResult(const SimSessionResult& r, const std::string& outPath) {
    std::lock_guard lock(g_printLock);
    std::printf("Session %d: %s\n", r.nSession, SimOutcomeText(r.outcome));
    std::printf("  %u packets received, %u accepted, %u NACKs sent, %u header NACKs, %llu bytes in\n",
                r.counters.nPackets, r.counters.nPacketsAccepted, r.counters.nNacks,
                r.counters.nHeaderNacks, static_cast<unsigned long long>(r.counters.nBytesIn));
    if (r.bVerified) {
        std::printf("Image verified: %u bytes, %u packets, %s\n", r.nDataSize, r.nPacketCount,
                    r.strVerify.c_str());
    } else {
        std::printf("Image not verified: %s\n", r.strVerify.c_str());
    }
    if (!outPath.empty() && !r.image.empty()) {
        FILE* f = std::fopen(outPath.c_str(), "wb");
        bool ok = f && std::fwrite(r.image.data(), 1, r.image.size(), f) == r.image.size();
        if (f && std::fclose(f) != 0) ok = false;
        if (ok) std::printf("Image written to %s (%zu bytes)\n", outPath.c_str(), r.image.size());
        else std::printf("Could not write %s\n", outPath.c_str());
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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"A simulated receiver (IRD) on a pseudo-terminal: point the sender's port at\n"
                 "the path it prints (or at --link) and it answers the transfer protocol."};
    std::string linkPath, outPath;
    int baud = LINE_BAUD_RATE;
    SimOptions options;
    std::vector<std::string> nackList;
    bool once = false, trace = false;
    app.add_option("--link", linkPath, "Symbolic link to create pointing at the slave");
    app.add_option("--out", outPath, "Write the received image (header + data) to FILE");
    app.add_option("--baud", baud, "Pace the line at this rate, 8N1 (0: as fast as possible)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--save-delay", options.nSaveDelayMs,
                   "Milliseconds of saving before the terminate request")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--nack", nackList, "Refuse these packet indexes once each (e.g. 0,3,7)");
    app.add_option("--header-nack", options.nHeaderNacks, "Refuse the first N headers")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--connect-after", options.nConnectAfter,
                   "Answer only the K-th connect request")
        ->check(CLI::PositiveNumber);
    app.add_flag("--fail-terminate", options.bFailTerminate,
                 "End with a fail terminate request");
    app.add_option("--early-terminate", options.nEarlyTerminateAfter,
                   "Terminate after N packets instead of asking for the next")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--silent-after", options.nSilentAfter, "Stop answering after N packets")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--hangup-after", options.nGoAwayAfter,
                   "Close the line after N packets (the sender sees a hang-up)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--once", once, "Exit after one session (else serve until interrupted)");
    app.add_flag("--trace", trace, "Print every byte and frame as it crosses the line");
    CLI11_PARSE(app, argc, argv);

    if (!ParseIndexes(nackList, options.nackPackets)) {
        std::fprintf(stderr, "quorvel-ird-sim: --nack takes packet indexes, e.g. 0,3,7\n");
        return 2;
    }
    options.nBaud = baud;
    options.bOnce = once;
    options.onSessionEnd = [outPath](const SimSessionResult& r) { PrintResult(r, outPath); };
    if (trace) {
        options.onLog = [](const SimLogEntry& e) {
            std::lock_guard lock(g_printLock);
            std::printf("%s\n", SimLogLine(e).c_str());
            std::fflush(stdout);
        };
    }

    // The simulator's thread inherits the mask, so only the wait below takes the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    CIrdSimulator sim;
    sim.SetOptions(options);
    if (!sim.Open(linkPath)) {
        std::fprintf(stderr, "quorvel-ird-sim: %s\n", sim.LastError().c_str());
        return 2;
    }
    {
        std::lock_guard lock(g_printLock);
        std::printf("Receiver listening on %s\n", sim.SlavePath().c_str());
        if (!sim.LinkPath().empty())
            std::printf("Link %s -> %s\n", sim.LinkPath().c_str(), sim.SlavePath().c_str());
        std::fflush(stdout);
    }
    if (!sim.Start()) {
        std::fprintf(stderr, "quorvel-ird-sim: %s\n", sim.LastError().c_str());
        return 2;
    }

    for (;;) {
        timespec tick{0, 100'000'000};
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) break;
        const int ended = sim.SessionsFinished();
        if (once && ended >= 1) break;
        // After a hang-up there is no line left to serve.
        const auto last = ended >= 1 ? sim.Result(0) : std::nullopt;
        if (last && last->outcome == SimOutcome::WentAway) break;
    }
    sim.Stop();

    const auto last = sim.Result(0);
    if (!last) {
        std::printf("No session\n");
        return 1;
    }
    return last->outcome == SimOutcome::Success && last->bVerified ? 0 : 1;
}
