// quorvel-ird-sim: a receiver (IRD) on a pseudo-terminal, for trying the sender, the window and
// the tests without a receiver on the bench.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ird_simulator.h"
#include "transfer/protocol.h"
#include "transfer/sha256.h"

namespace {

// Exit statuses, as the help says them.
constexpr int EXIT_VERIFIED = 0;      // every receiver's last session stored a verified image
constexpr int EXIT_NOT_VERIFIED = 1;  // a last session did not end so
constexpr int EXIT_CANNOT_RUN = 2;    // pseudo-terminal, link, --expect or --report unusable
constexpr int EXIT_NOT_EXPECTED = 3;  // --expect: another image (or none) arrived
constexpr int EXIT_USAGE = 64;        // wrong usage

// Keeps the output of several receivers from mixing. The log callback takes it while its simulator
// holds its own lock, so code that holds this one must not wait for the lock of a running
// simulator.
std::mutex g_printLock;

// What one receiver has seen over all its sessions, for the closing summary and the report.
struct Totals {
    int nSessions = 0;
    int nVerified = 0;
    std::uint64_t nPackets = 0;
    std::uint64_t nNacks = 0;
    // Line faults plus the NACKs sent at random; NACKs sent for other reasons are in nNacks only.
    std::uint64_t nFaults = 0;
    std::uint64_t nUndetected = 0;
    std::uint64_t nBytesVerified = 0;
    // Digest of the latest image that was not empty, verified or not. A later session without an
    // image leaves it standing, so it need not belong to the last session.
    std::string strLastDigest;
};

// Runs as the session-end callback of one receiver. The lock is held to the end, so the lines of a
// session stay together and the totals change under it; main reads them without the lock once
// every simulator has stopped.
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
    if (c.nCorrupted || c.nReplyCorrupted || c.nReplyDropped || c.nReplyDuplicated)
        std::printf(
            "%s  line faults: %u host bytes changed, %u replies changed, %u lost, %u doubled\n", t,
            c.nCorrupted, c.nReplyCorrupted, c.nReplyDropped, c.nReplyDuplicated);
    if (c.nUndetected)
        std::printf("%s  %u frames stored with changes the checks could not see\n", t,
                    c.nUndetected);
    ++totals.nSessions;
    totals.nPackets += c.nPackets;
    totals.nNacks += c.nNacks;
    totals.nFaults += c.LineFaults() + c.nRandomNacks;
    totals.nUndetected += c.nUndetected;
    if (r.bVerified) {
        std::printf("%sImage verified: %u bytes, %u packets, %s\n", t, r.nDataSize, r.nPacketCount,
                    r.strVerify.c_str());
        ++totals.nVerified;
        // Only verified sessions add their bytes, and only the data size, while the digest below
        // covers header and data.
        totals.nBytesVerified += r.nDataSize;
    } else {
        std::printf("%sImage not verified: %s\n", t, r.strVerify.c_str());
    }
    if (!r.image.empty()) {
        totals.strLastDigest = CSha256::Hex(r.image.data(), r.image.size());
        std::printf("%sImage SHA-256 (header + data, %zu bytes): %s\n", t, r.image.size(),
                    totals.strLastDigest.c_str());
    }
    // Every session of a receiver is given the same path. A failed write is only printed: it
    // changes neither the totals nor the exit status.
    if (!outPath.empty() && !r.image.empty()) {
        if (WriteSimImage(outPath, r.image))
            std::printf("%sImage written to %s\n", t, outPath.c_str());
        else
            std::printf("%sCould not write %s\n", t, outPath.c_str());
    }
    // Output to a pipe or a file is buffered in blocks, so without the flush a reader would not
    // see the result while the simulator goes on serving.
    std::fflush(stdout);
}

// "0,3,7" -> {0, 3, 7}.
bool ParseIndexes(const std::vector<std::string>& items, std::set<std::uint32_t>& out) {
    // The option may be given several times, and each item may itself be a comma list. The set
    // drops duplicates; on a false return it may already hold the indexes read before the bad one.
    for (const auto& item : items) {
        std::stringstream parts(item);
        std::string piece;
        while (std::getline(parts, piece, ',')) {
            // Empty pieces are skipped, so "3,,7" gives {3, 7}.
            if (piece.empty()) continue;
            char* end = nullptr;
            // Base 0 takes decimal, 0x hex and leading-zero octal: "0x10" is 16 and "010" is 8.
            // Text left after the number, as in "3x", is refused by the test on *end, and "-1"
            // wraps to a huge value that fails the range test.
            const unsigned long v = std::strtoul(piece.c_str(), &end, 0);
            if (!end || *end != '\0' || v >= MAX_PACKET_COUNT) return false;
            out.insert(static_cast<std::uint32_t>(v));
        }
    }
    return true;
}

// Receiver k of several gets its own link and output file: PATH0, PATH1, ...
std::string Numbered(const std::string& path, int k, int count) {
    // An empty path stays empty, so an option that was not given is not turned into a file called
    // "0". With three receivers, "ird" becomes "ird0", "ird1" and "ird2".
    if (path.empty() || count == 1) return path;
    return path + std::to_string(k);
}

// Reads the whole file unchanged. An empty file counts as read and gives no bytes; false on
// opening means the caller ends with EXIT_CANNOT_RUN.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Words for the report's "outcome" field; scripts that read the report depend on their spelling.
// "none" means that no session has ended, and an outcome without a case of its own reads as
// "running".
const char* OutcomeWord(const std::optional<SimSessionResult>& r) {
    if (!r) return "none";
    switch (r->outcome) {
        case SimOutcome::Success:
            return "success";
        case SimOutcome::EarlyTerminate:
            return "early-terminate";
        case SimOutcome::FailedTerminate:
            return "failed-terminate";
        case SimOutcome::CancelledByHost:
            return "cancelled";
        case SimOutcome::HostRestarted:
            return "host-restarted";
        case SimOutcome::WentAway:
            return "went-away";
        case SimOutcome::Restarted:
            return "receiver-restarted";
        default:
            return "running";
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "A simulated receiver (IRD) on a pseudo-terminal: point the sender's port at\n"
        "the path it prints (or at --link) and it answers the transfer protocol."};
    // Has to come before the add_option calls, because an option takes over these defaults when it
    // is created. The variables' initial values then show up in the help.
    app.option_defaults()->always_capture_default();
    app.set_version_flag("--version", std::string("quorvel-ird-sim ") + QUORVEL_SIM_VERSION);
    std::string linkPath, outPath, expectPath, reportPath;
    int baud = LINE_BAUD_RATE;
    int count = 1;
    SimOptions options;
    // Kept as text until ParseIndexes has split and checked it after the parse.
    std::vector<std::string> nackList;
    bool once = false, trace = false;
    std::uint64_t seed = 0;
    // These defaults hold for a line that loses nothing; on a lossy one, 300 ms takes their place
    // further down unless the option was given.
    int frameTimeout = 2000, repeatAfter = 0;
    double powerOnAfter = 0;
    std::string flood = "0";
    // A probability, per byte, packet or reply as its help says.
    const auto addRate = [&app](const char* name, double& rate, const char* help) {
        // The option keeps a reference to rate and writes to it during the parse, so rate must be
        // a variable that is still alive then, as the fields of options are. A value outside 0 to
        // 1 ends as wrong usage.
        app.add_option(name, rate, help)->check(CLI::Range(0.0, 1.0));
    };
    app.add_option("--link", linkPath,
                   "Symbolic link to create pointing at the slave (with --count: PATH0, PATH1...)");
    app.add_option("--out", outPath, "Write the received image (header + data) to FILE");
    app.add_option("--expect", expectPath,
                   "Exit 3 unless exactly this image (header + data) arrived in the last session");
    app.add_option("--report", reportPath,
                   "At the end, write a JSON summary to FILE: packets, NACKs, faults, bytes "
                   "verified, SHA-256 and outcome of each receiver");
    app.add_option("--baud", baud, "Pace the line at this rate, 8N1 (0: as fast as possible)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--power-on-after", powerOnAfter,
                   "Seconds after the start before the receiver hears anything (switched off "
                   "until then)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--connect-after", options.nConnectAfter, "Answer only the K-th connect request")
        ->check(CLI::PositiveNumber);
    app.add_option("--save-delay", options.nSaveDelayMs,
                   "Milliseconds of saving before the terminate request")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--nack", nackList, "Refuse these packet indexes once each (e.g. 0,3,7)");
    app.add_option("--header-nack", options.nHeaderNacks, "Refuse the first N headers")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--fail-terminate", options.bFailTerminate, "End with a fail terminate request");
    app.add_flag("--header-ack-as-data-request", options.bHeaderAckAsDataReq,
                 "Take a good header without its ACK: answer it with the first data request");
    app.add_option("--flood", flood,
                   "After the sender's confirmation say this code (e.g. 0xE2) over and over, as "
                   "fast as the line takes it, and nothing else (0: never)");
    // This option and the three count options after it carry no NonNegativeNumber check, since -1
    // is their value for never.
    app.add_option("--early-terminate", options.nEarlyTerminateAfter,
                   "Terminate after N packets instead of asking for the next (-1: never)");
    app.add_option("--silent-after", options.nSilentAfter,
                   "Stop answering after N packets (-1: never)");
    app.add_option("--hangup-after", options.nGoAwayAfter,
                   "Close the line after N packets, the sender sees a hang-up (-1: never)");
    app.add_option("--restart-after", options.nRestartAfter,
                   "Restart (a power cycle: session and image lost) after N packets (-1: never)");
    addRate("--restart-rate", options.dRestartRate,
            "Restart after an accepted packet with this probability, per packet");
    app.add_option("--boot-time", options.nBootMs,
                   "Milliseconds a restarted receiver hears nothing")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--give-up-after", options.nGiveUpAfterNacks,
                   "End with a fail terminate request after refusing one packet N times in a "
                   "row (0: never)")
        ->check(CLI::NonNegativeNumber);
    addRate("--nack-rate", options.dNackRate, "Refuse good packets at random, per packet, 0 to 1");
    addRate("--noise-rate", options.dReplyNoiseRate,
            "Put a random unrecognised byte before replies, per reply, 0 to 1");
    addRate("--drop-rate", options.dDropRate,
            "Lose the sender's bytes, per byte, 0 to 1 (not while connecting). Per byte: "
            "0.01 loses a byte from nearly every packet and no transfer finishes; see "
            "--packet-loss-rate");
    addRate("--packet-loss-rate", options.dPacketDropRate,
            "Lose at least one byte of a packet (or header), per packet, 0 to 1");
    addRate("--corrupt-rate", options.dCorruptRate,
            "Flip one bit of the sender's bytes, per byte, 0 to 1 (not while connecting)");
    addRate("--packet-corrupt-rate", options.dPacketCorruptRate,
            "Flip a bit in at least one byte of a packet (or header), per packet, 0 to 1");
    addRate("--reply-corrupt-rate", options.dReplyCorruptRate,
            "Turn the receiver's bytes into another code or an unrecognised byte, per "
            "byte, 0 to 1");
    addRate("--reply-drop-rate", options.dReplyDropRate,
            "Lose the receiver's bytes, per byte, 0 to 1");
    addRate("--reply-dup-rate", options.dReplyDupRate,
            "Say the receiver's bytes twice, per byte, 0 to 1");
    addRate("--reply-flip-rate", options.dReplyFlipRate,
            "Flip one bit of the receiver's bytes, per byte, 0 to 1");
    app.add_option("--seed", seed,
                   "Seed of the random choices (default: QUORVEL_SIM_SEED, else drawn; printed)");
    app.add_option("--frame-timeout", frameTimeout,
                   "Milliseconds after which an incomplete frame is refused (300 when bytes "
                   "may be lost and not given)")
        ->check(CLI::PositiveNumber);
    app.add_option("--repeat-after", repeatAfter,
                   "Repeat a request or reply the sender did not answer within MS, 0: never "
                   "(300 when bytes may be lost and not given)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--count", count, "Run N receivers at once")->check(CLI::Range(1, 64));
    app.add_flag("--once", once, "Exit after one session (else serve until interrupted)");
    app.add_flag("--trace", trace, "Print every byte and frame as it crosses the line");
    app.footer(
        "Exit status: 0 every receiver's last session ended in success with its image verified\n"
        "(and, with --expect, exactly that image); 1 a last session did not; 2 the simulator\n"
        "could not run (pseudo-terminal, link, --expect or --report file); 3 --expect: another\n"
        "image, or none, arrived; 64 wrong usage.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // The exit call prints the message or the help text. Its status is 0 for --help and
        // --version, which count as success; the library's various error numbers all become 64.
        const int status = app.exit(e);
        return status == 0 ? 0 : EXIT_USAGE;
    }

    if (!ParseIndexes(nackList, options.nackPackets)) {
        std::fprintf(stderr, "quorvel-ird-sim: --nack takes packet indexes, e.g. 0,3,7\n");
        return EXIT_USAGE;
    }
    std::vector<std::uint8_t> expected;
    // Read before a pseudo-terminal is opened, so a wrong path ends the run at once and not after
    // a whole transfer.
    if (!expectPath.empty() && !ReadFile(expectPath, expected)) {
        std::fprintf(stderr, "quorvel-ird-sim: cannot read %s\n", expectPath.c_str());
        return EXIT_CANNOT_RUN;
    }
    options.nBaud = baud;
    options.bOnce = once;
    char* floodEnd = nullptr;
    // Base 0 again, so "0xE2" and "226" mean the same code.
    const unsigned long floodCode = std::strtoul(flood.c_str(), &floodEnd, 0);
    // The test for an empty string is needed because strtoul stops at its end and returns 0, which
    // would pass as "never".
    if (flood.empty() || *floodEnd != '\0' || floodCode > 0xFF) {
        std::fprintf(stderr, "quorvel-ird-sim: --flood takes a byte, e.g. 0xE2\n");
        return EXIT_USAGE;
    }
    options.nFloodCode = static_cast<std::uint8_t>(floodCode);
    // Fractions of a second are kept down to the millisecond and the rest is cut off: 1.5 becomes
    // 1500.
    options.nPowerOnAfterMs = static_cast<int>(powerOnAfter * 1000);
    // True when a byte can be lost or changed in either direction. Reply noise and doubled replies
    // are left out, because they only add bytes and leave nothing to wait for.
    const bool lossy = options.dDropRate > 0 || options.dPacketDropRate > 0 ||
                       options.dReplyDropRate > 0 || options.dReplyCorruptRate > 0 ||
                       options.dReplyFlipRate > 0 ||
                       options.dCorruptRate > 0 || options.dPacketCorruptRate > 0;
    // A count of 0 tells a default from a value the user typed. With a drop rate of 0.001 and no
    // --frame-timeout the result is 300; with --frame-timeout 2000 it stays 2000, although that
    // equals the default.
    options.nFrameTimeoutMs = app.count("--frame-timeout") || !lossy ? frameTimeout : 300;
    options.nRepeatAfterMs = app.count("--repeat-after") || !lossy ? repeatAfter : 300;
    // Wider than lossy: it takes in every rate that draws random numbers and decides only whether
    // the seed is printed. The report carries the seed either way.
    const bool random = options.dNackRate > 0 || options.dReplyNoiseRate > 0 || lossy ||
                        options.dRestartRate > 0 || options.dReplyDupRate > 0;
    // The option wins over the environment variable, and that over a drawn number below 1,000,000.
    // The variable is read as decimal, and text that does not start with a number gives 0.
    if (app.count("--seed") == 0) {
        const char* env = std::getenv("QUORVEL_SIM_SEED");
        seed = env && *env ? std::strtoull(env, nullptr, 10) : std::random_device{}() % 1'000'000;
    }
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
    // Must come before the simulators start. A thread started with these signals unblocked could
    // receive one, and its default action would end the process without the summary and the
    // report.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::vector<std::unique_ptr<CIrdSimulator>> sims;
    // Sized once and never grown: the session-end callbacks keep pointers to the elements, and a
    // reallocation would leave those dangling.
    std::vector<Totals> totals(static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) {
        const std::string tag = count > 1 ? "[" + std::to_string(k) + "] " : "";
        SimOptions mine = options;
        // Receivers with the same seed would all suffer the same faults. Seed 5 with three
        // receivers gives 5, 6 and 7, so receiver 2 can be replayed alone with --seed 7.
        mine.nSeed = seed + static_cast<std::uint64_t>(k);
        const std::string out = Numbered(outPath, k, count);
        Totals* sums = &totals[static_cast<size_t>(k)];
        // tag and out are captured by value because they end with this pass of the loop, while the
        // callback is used as long as the simulator runs. sums points into totals, which outlives
        // the loop.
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
        // Every receiver is opened before the first one is started, so a link that cannot be made
        // ends the run before a session begins.
        if (!sim->Open(Numbered(linkPath, k, count))) {
            std::fprintf(stderr, "quorvel-ird-sim: %s\n", sim->LastError().c_str());
            return EXIT_CANNOT_RUN;
        }
        {
            // Holding the print lock while asking the simulator for its paths relies on its not
            // being started yet; see the lock order at the summary below.
            std::lock_guard lock(g_printLock);
            std::printf("%sReceiver listening on %s\n", tag.c_str(), sim->SlavePath().c_str());
            if (!sim->LinkPath().empty())
                std::printf("%sLink %s -> %s\n", tag.c_str(), sim->LinkPath().c_str(),
                            sim->SlavePath().c_str());
            std::fflush(stdout);
        }
        // sim is null after the move, so everything that uses it has to stand above this line.
        sims.push_back(std::move(sim));
    }
    for (auto& sim : sims) {
        if (!sim->Start()) {
            std::fprintf(stderr, "quorvel-ird-sim: %s\n", sim->LastError().c_str());
            return EXIT_CANNOT_RUN;
        }
    }

    for (;;) {
        // Waits up to 100 ms for a stop signal. A signal number above 0 leaves the loop; a timeout
        // gives -1, and the receivers are looked at about ten times a second.
        timespec tick{0, 100'000'000};
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) break;
        // Done when every receiver has had its one session, or has hung up for good.
        bool allDone = true;
        for (auto& sim : sims) {
            // Result(0) is the latest session and is asked for only once one has ended. With
            // --once, one ended session is enough; without it, only a receiver that went away
            // counts as done, so the others serve until a signal comes.
            const int ended = sim->SessionsFinished();
            const auto last = ended >= 1 ? sim->Result(0) : std::nullopt;
            const bool gone = last && last->outcome == SimOutcome::WentAway;
            if (!(gone || (once && ended >= 1))) allDone = false;
        }
        if (allDone) break;
    }
    // Stopping all of them comes before the totals are read, since a session-end callback may
    // still be writing to them until then.
    for (auto& sim : sims) sim->Stop();

    // The exit status speaks for the last session of every receiver.
    int status = EXIT_VERIFIED;
    nlohmann::json report;
    report["program"] = "quorvel-ird-sim";
    report["version"] = QUORVEL_SIM_VERSION;
    report["seed"] = seed;
    report["receivers"] = nlohmann::json::array();
    // Every simulator has stopped: nothing else prints now, and no simulator lock may be taken
    // under the print lock (their log callbacks take it under theirs).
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
        const CIrdSimulator& sim = *sims[static_cast<size_t>(k)];
        const auto last = sim.Result(0);
        // A success outcome alone is not enough: the image must have passed its check too, and no
        // ended session at all counts as not verified.
        const bool verified = last && last->outcome == SimOutcome::Success && last->bVerified;
        // Lowers the status only from 0, so a 3 set for an earlier receiver is not overwritten by
        // a 1 for a later one.
        if (!verified && status == EXIT_VERIFIED) status = EXIT_NOT_VERIFIED;
        bool asExpected = false;
        if (!expectPath.empty()) {
            // Compares header and data byte for byte and says nothing about how the session ended.
            // The report's "as_expected" is this value, so it can be true while the exit status is
            // 3 because the outcome was not a success.
            asExpected = last && last->image == expected;
            if (asExpected && last->outcome == SimOutcome::Success) {
                std::printf("%sThe expected image arrived (%s)\n", tag.c_str(), expectPath.c_str());
            } else {
                // The order of the tests matters: last may be read only after the first has found
                // a session. The first reason that fits is printed, so a cancelled transfer is
                // named as such and not as an image of another length.
                std::printf("%sNot the expected image: %s\n", tag.c_str(),
                            !last                                   ? "no session ended"
                            : last->outcome != SimOutcome::Success  ? SimOutcomeText(last->outcome)
                            : last->image.size() != expected.size() ? "another length"
                                                                    : "other bytes");
                // Replaces a 1 as well, so with --expect a missing or different image is reported
                // ahead of a failed verification.
                status = EXIT_NOT_EXPECTED;
            }
        }
        nlohmann::json r;
        r["port"] = sim.SlavePath();
        if (!sim.LinkPath().empty()) r["link"] = sim.LinkPath();
        r["sessions"] = t.nSessions;
        r["verified_sessions"] = t.nVerified;
        r["packets"] = t.nPackets;
        r["nacks_sent"] = t.nNacks;
        r["faults_injected"] = t.nFaults;
        r["frames_checks_missed"] = t.nUndetected;
        r["bytes_verified"] = t.nBytesVerified;
        // JSON null, not an empty string, when no session brought an image.
        r["sha256"] = t.strLastDigest.empty() ? nlohmann::json() : nlohmann::json(t.strLastDigest);
        r["outcome"] = OutcomeWord(last);
        r["verified"] = verified;
        // The key is left out without --expect, so a reader can tell "not asked" from false.
        if (!expectPath.empty()) r["as_expected"] = asExpected;
        report["receivers"].push_back(r);
    }
    if (random) std::printf("Random seed was %llu\n", static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    if (!reportPath.empty()) {
        std::ofstream out(reportPath, std::ios::trunc);
        // Paths are bytes, not necessarily UTF-8: replaced rather than written raw.
        out << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        // One test covers a file that did not open and a write that failed, since both leave the
        // stream in a failed state. The 2 returned here takes precedence over the status worked
        // out above.
        if (!out) {
            std::fprintf(stderr, "quorvel-ird-sim: cannot write %s\n", reportPath.c_str());
            return EXIT_CANNOT_RUN;
        }
    }
    return status;
}
