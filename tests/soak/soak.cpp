// quorvel_soak: transfer after transfer through the real engine to simulated receivers with
// random line faults, for as long as asked, then a table of what happened. Not a test of CI:
// scripts/soak.sh (./run.sh soak [MINUTES]) runs it.
//
// Two processes, so that the sender's memory is the sender's alone: the parent runs the
// receivers (one simulator a port, a fault profile drawn for every transfer) and judges each
// transfer against what its receiver stored; the child is the sender, one engine a port, each
// running transfers in a row and reporting every outcome with the digest of the image it sent.
//
// Usage: quorvel_soak SECONDS [PORTS]. The seed is printed; QUORVEL_SIM_SEED replays it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line_fault.h"
#include "recording_owner.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/downloader.h"
#include "transfer/sha256.h"
#include "transfer/transfer_outcome.h"

namespace {

// kB of a field of a process's status ("VmHWM", "VmRSS"); "self" or a process id.
long StatusKb(const char* field, const std::string& process = "self") {
    // Gets -1 both when the status file cannot be opened and when it has no such field. The file
    // is read afresh on every call, so each call gives the figure of that moment.
    FILE* f = std::fopen(("/proc/" + process + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    const size_t n = std::strlen(field);
    // The colon must follow the name at once, so a longer field that merely begins with it does
    // not match. From "VmRSS:    5124 kB", atol skips the blanks and stops at the unit, giving
    // 5124.
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
    std::fclose(f);
    return kb;
}

// False at end of file or on a read error, which is how both processes notice that the other has
// closed its end. A line longer than 511 characters comes back in pieces, one a call.
bool ReadLine(FILE* in, std::string& line) {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, in)) return false;
    line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return true;
}

// ---- the sender (child) ---------------------------------------------------------------------

struct Gate {
    // Guards go and bQuit, which the reading thread sets and the workers test.
    std::mutex mutex;
    std::condition_variable cv;
    // A count and not a flag: a permit that arrives before its worker has begun to wait is kept,
    // and the worker then passes without sleeping.
    std::map<int, int> go;  // port -> permits
    bool bQuit = false;
};

// The sender's side of the dialogue. The first line in names the ports; after that "G k" permits
// port k one more transfer and "Q" ends the run. Out go one "R" line a transfer and, once every
// worker has been joined, a single "M" line with the memory figures. The first transfer on each
// port needs no permit.
int RunSender(FILE* fromParent, FILE* toParent, std::uint64_t seed) {
    std::string line;
    if (!ReadLine(fromParent, line)) return 1;
    std::vector<std::string> ports;
    std::stringstream in(line);
    for (std::string p; in >> p;) ports.push_back(p);
    // Held over both the print and the flush, so that reports of different workers go out one
    // after the other.
    std::mutex writeLock;
    Gate gate;
    // Written by one worker only and read after the joins below, so no lock is needed. They stay
    // -1 if some engine never finishes a first transfer.
    long hwmStart = -1, rssStart = -1;
    std::atomic<int> firstRound{0};
    std::vector<std::thread> workers;
    for (size_t k = 0; k < ports.size(); ++k) {
        // k is copied because the loop goes on changing it; the rest is taken by reference and
        // outlives the threads, which are joined before this function returns.
        workers.emplace_back([&, k] {
            CTestImages images;
            CRecordingOwner owner;
            owner.strPort = ports[k];
            CDownloader engine;
            if (engine.Init(&owner, ports[k].c_str()) != 1) return;
            // Every port gets a generator of its own, so its lengths and data do not depend on how
            // the threads interleave. Seed 5 gives 155, 156 and 157 for ports 0, 1 and 2.
            std::mt19937_64 rng(seed * 31 + k);
            for (int n = 0;; ++n) {
                // 1 to 60 packets, every length of the final packet.
                const auto size = static_cast<std::uint32_t>(rng() % (60 * 1021));
                const auto data = CTestImages::Pattern(size, static_cast<std::uint32_t>(rng()));
                owner.strFilePath = images.WriteImage("image.auc", data);
                // Header and data together are what the receiver stores, so the digest and the
                // size reported below cover both. The parent compares them with the receiver's
                // whole image.
                auto image = CTestImages::Header(MAGIC_IRD_UPGRADE, size);
                image.insert(image.end(), data.begin(), data.end());
                const std::string sha = CSha256::Hex(image.data(), image.size());
                owner.Clear();
                if (engine.StartTransfer() != 1) return;
                // The retry limit takes about 80 s, a transfer of 60 packets a second or so;
                // at the end a transfer still running is stopped rather than waited for.
                while (!engine.WaitIdle(std::chrono::seconds(1))) {
                    // Taken only for the look at bQuit, never during WaitIdle, so a long transfer
                    // does not hold up the permits of the other ports. A stopped transfer still
                    // falls through to its report below.
                    std::lock_guard lock(gate.mutex);
                    if (gate.bQuit) {
                        engine.Stop();
                        break;
                    }
                }
                const TransferResult r = engine.LastResult();
                // The increment is atomic, so exactly one worker sees the full count: with 3
                // ports, the one that finishes its first transfer last.
                if (n == 0 && ++firstRound == static_cast<int>(ports.size())) {
                    // Measured once every engine has run a transfer: what is there to stay.
                    hwmStart = StatusKb("VmHWM");
                    rssStart = StatusKb("VmRSS");
                }
                {
                    std::lock_guard lock(writeLock);
                    std::fprintf(toParent, "R %zu %s %u %u %zu %s\n", k, OutcomeWord(r.outcome),
                                 r.nPacketsAcked, r.nPacketCount, image.size(), sha.c_str());
                    // A pipe is fully buffered. Without the flush the report could sit here while
                    // the parent waits for it and this worker waits for the permit that only the
                    // report brings.
                    std::fflush(toParent);
                }
                std::unique_lock lock(gate.mutex);
                gate.cv.wait(lock, [&] { return gate.bQuit || gate.go[static_cast<int>(k)] > 0; });
                // Quitting is tested before the permit is taken, so a permit left over at the end
                // starts no further transfer.
                if (gate.bQuit) return;
                --gate.go[static_cast<int>(k)];
            }
        });
    }
    while (ReadLine(fromParent, line)) {
        std::lock_guard lock(gate.mutex);
        if (line == "Q") {
            gate.bQuit = true;
            gate.cv.notify_all();
            break;
        }
        // The port number starts at index 2: "G 12" adds a permit for port 12.
        if (line.size() > 2 && line[0] == 'G') ++gate.go[std::atoi(line.c_str() + 2)];
        // All workers sleep on the same condition variable. Waking just one might pick another
        // port's worker, which would go back to sleep and leave the permit unnoticed.
        gate.cv.notify_all();
    }
    // The joins come before the last measurement, so the engines, which live inside the workers,
    // are already destroyed when the final VmRSS is read, and no "R" line can follow the "M" line.
    for (auto& t : workers) t.join();
    std::fprintf(toParent, "M %ld %ld %ld %ld\n", hwmStart, StatusKb("VmHWM"), rssStart,
                 StatusKb("VmRSS"));
    std::fflush(toParent);
    return 0;
}

// ---- the receivers (parent) -----------------------------------------------------------------

struct Profile {
    // Must stay declared before name, whose initializer reads it; members are initialized in the
    // order of declaration.
    LineFaults faults;
    int nWeight;
    std::string name = faults.Name();
};

// What the line does during one transfer. The quiet ones (a restart) cost the sender its
// retry limit, 80 s, so they come seldom.
const Profile PROFILES[] = {
    {{LineFault::Clean}, 3},
    {{LineFault::HostNoise, 1e-4}, 3},
    {{LineFault::HostNoise, 1e-3}, 3},
    {{LineFault::HostNoise, 1e-2}, 1},
    {{LineFault::HostDrops, 1e-3}, 2},
    {{LineFault::PacketLoss, 0.1}, 2},
    {{LineFault::ReplyNoise, 0.2}, 2},
    {{LineFault::ReplyChanged, 1e-2}, 2},
    {{LineFault::ReplyDrops, 1e-2}, 2},
    {{LineFault::ReplyDoubled, 1e-2}, 2},
    {{LineFault::Nacks, 0.1}, 2},
    {{LineFault::Restarts, 0.05}, 1},
    {{LineFault::Mixed, 5e-3}, 2},
};

// A draw by weight: pick falls in 0 to total - 1 and each profile takes as many values as it
// weighs. The weights add up to 27, so a pick of 4 passes the first profile (4 - 3 = 1) and lands
// on the second, and restarts come once in 27 draws on average.
const Profile& DrawProfile(std::mt19937_64& rng) {
    int total = 0;
    for (const auto& p : PROFILES) total += p.nWeight;
    int pick = static_cast<int>(rng() % static_cast<std::uint64_t>(total));
    for (const auto& p : PROFILES) {
        if (pick < p.nWeight) return p;
        pick -= p.nWeight;
    }
    // Not reached while the total is positive, since pick is always below it; it gives the
    // function a value on every path.
    return PROFILES[0];
}

struct Port {
    std::unique_ptr<CIrdSimulator> sim;
    // How many finished sessions have been tallied already; the next transfer's sessions are
    // numbered from one above it.
    int nSessionsSeen = 0;
    // Points into the static PROFILES table, so it stays valid for the whole run.
    const Profile* pProfile = nullptr;  // of the transfer under way
};

// Outcomes of the transfers on one profile.
struct ProfileTally {
    long nTransfers = 0;
    std::map<std::string, long> outcomes;
};

}  // namespace

// Exit status: 0 when no corrupt success was seen, 1 when there was one, 2 when pipes, fork or a
// simulator could not be set up, 64 for a missing argument.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: quorvel_soak SECONDS [PORTS]\n");
        return 64;
    }
    const long seconds = std::atol(argv[1]);
    const int nPorts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::uint64_t seed = std::random_device{}() % 1'000'000;
    // An empty variable counts as unset and leaves the random seed in force.
    if (const char* env = std::getenv("QUORVEL_SIM_SEED"); env && *env)
        seed = std::strtoull(env, nullptr, 10);
    std::printf("Soak: %ld s, %d ports, seed %llu (replay with QUORVEL_SIM_SEED=%llu)\n", seconds,
                nPorts, static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);

    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return 2;
    // Forked before any simulator exists, so the child inherits none of the receivers' memory,
    // threads or descriptors, and its memory figures are the sender's.
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        close(down[1]);
        close(up[0]);
        FILE* in = fdopen(down[0], "r");
        FILE* out = fdopen(up[1], "w");
        // _exit leaves out the exit handlers and stdio buffers copied from the parent; RunSender
        // flushes its own output itself.
        _exit(RunSender(in, out, seed));
    }
    // Each side closes the ends it does not use. If the parent kept up[1], its read loop would
    // never see end of file after the child's death.
    close(down[0]);
    close(up[1]);
    FILE* toChild = fdopen(down[1], "w");
    FILE* fromChild = fdopen(up[0], "r");

    std::mt19937_64 rng(seed);
    std::vector<Port> ports(static_cast<size_t>(nPorts));
    std::string paths;
    std::uint64_t nextSeed = seed * 1000;
    // Sets up a port for its next transfer. Call it only while no transfer runs there: before the
    // start, or between a port's report and its next permit. Each call takes a new simulator seed,
    // so seed 7 gives 7001, 7002 and so on, in the order in which the ports report.
    auto arm = [&](Port& port) {
        SimOptions o;
        o.nFrameTimeoutMs = 100;
        o.nRepeatAfterMs = 100;
        o.nGiveUpAfterNacks = 10;
        o.nSeed = ++nextSeed;
        port.pProfile = &DrawProfile(rng);
        // Applied after the fixed values, so whatever the profile sets has the last word.
        port.pProfile->faults.Apply(o);
        port.sim->SetOptions(o);
    };
    for (auto& port : ports) {
        port.sim = std::make_unique<CIrdSimulator>();
        arm(port);
        if (port.sim->Start() != 1) {
            std::fprintf(stderr, "quorvel_soak: %s\n", port.sim->LastError().c_str());
            return 2;
        }
        paths += port.sim->SlavePath() + " ";
    }
    std::fprintf(toChild, "%s\n", paths.c_str());
    std::fflush(toChild);

    const bool verbose = std::getenv("QUORVEL_SOAK_VERBOSE") != nullptr;
    std::map<std::string, ProfileTally> byProfile;
    std::map<std::string, long> outcomes;
    long nTransfers = 0, nCorruptSuccess = 0, nUndetectedSuccess = 0;
    std::uint64_t nBytesVerified = 0, nFaults = 0, nUndetected = 0, nRestarts = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool quitting = false;
    int running = nPorts;
    std::string line;
    long hwm0 = -1, hwm1 = -1, rss0 = -1, rss1 = -1;
    // The sender's memory once it is warm (100 transfers), half-way and at the end: what
    // stays level is no leak.
    long hwmWarm = -1, rssWarm = -1, hwmHalf = -1, rssHalf = -1;
    const auto half = std::chrono::steady_clock::now() + std::chrono::seconds(seconds / 2);
    const std::string childId = std::to_string(child);
    // Ends at the "M" line or, if the child dies early, at end of file; the memory figures from
    // the child then remain -1.
    while (ReadLine(fromChild, line)) {
        if (line.rfind("M ", 0) == 0) {
            std::sscanf(line.c_str(), "M %ld %ld %ld %ld", &hwm0, &hwm1, &rss0, &rss1);
            break;
        }
        unsigned k = 0, acked = 0, count = 0;
        size_t size = 0;
        char word[32] = {}, sha[80] = {};
        if (std::sscanf(line.c_str(), "R %u %31s %u %u %zu %79s", &k, word, &acked, &count, &size,
                        sha) != 6 ||
            k >= ports.size())
            continue;
        Port& port = ports[k];
        ++nTransfers;
        ++outcomes[word];
        // The profile is still the one this transfer ran under, because the port is armed anew
        // only further down.
        ProfileTally& tally = byProfile[port.pProfile->name];
        ++tally.nTransfers;
        ++tally.outcomes[word];
        const bool success = std::strcmp(word, "success") == 0;
        // The receiver's session ends when it has the terminate byte, just after the engine.
        if (success) port.sim->WaitFinished(std::chrono::seconds(2), port.nSessionsSeen + 1);
        // Every session since the last transfer: faults of all; the image of the latest.
        const int ended = port.sim->SessionsFinished();
        // One transfer may end several sessions, as when the receiver restarts. With 4 seen and 6
        // finished, sessions 5 and 6 are added.
        for (int n = port.nSessionsSeen + 1; n <= ended; ++n) {
            if (auto r = port.sim->Result(n)) {
                nFaults += r->counters.LineFaults() + r->counters.nRandomNacks;
                nUndetected += r->counters.nUndetected;
                if (r->outcome == SimOutcome::Restarted) ++nRestarts;
            }
        }
        const SimSessionResult last = port.sim->Current();
        if (last.outcome == SimOutcome::Running)
            nFaults += last.counters.LineFaults() + last.counters.nRandomNacks;
        port.nSessionsSeen = ended;
        // The sizes are compared first, so a partly stored image is rejected without computing a
        // digest.
        const bool identical =
            last.image.size() == size && CSha256::Hex(last.image.data(), last.image.size()) == sha;
        if (identical && last.bVerified) nBytesVerified += size;
        // Only a transfer the sender calls a success can be corrupt; a failed one may well leave a
        // different image. If the receiver counted a frame its checks missed, the difference is
        // put down to that and kept apart, otherwise it decides the exit status.
        if (success && !identical) {
            if (last.counters.nUndetected > 0) {
                ++nUndetectedSuccess;
            } else {
                ++nCorruptSuccess;
                std::printf(
                    "CORRUPT SUCCESS on port %u (%s, %s): receiver %s, %s; %zu bytes "
                    "stored of %zu; %u packets accepted, %u NACKs, %llu line faults\n",
                    k, word, port.pProfile->name.c_str(), SimOutcomeText(last.outcome),
                    last.strVerify.c_str(), last.image.size(), size, last.counters.nPacketsAccepted,
                    last.counters.nNacks,
                    static_cast<unsigned long long>(last.counters.LineFaults()));
                // The line of that transfer, to see how the two sides parted.
                const std::string dump =
                    "quorvel_soak_corrupt_" + std::to_string(nCorruptSuccess) + ".log";
                if (FILE* f = std::fopen(dump.c_str(), "w")) {
                    for (const auto& e : port.sim->Log())
                        std::fprintf(f, "%s\n", SimLogLine(e).c_str());
                    std::fclose(f);
                    std::printf("  its line: %s\n", dump.c_str());
                }
            }
        }
        if (verbose)
            std::printf("  port %u  %-20s %-12s %u/%u packets acked, receiver: %s, %s\n", k,
                        port.pProfile->name.c_str(), word, acked, count,
                        SimOutcomeText(last.outcome), last.strVerify.c_str());
        // Comes after the dump above, which needs the log. Clearing it for each transfer keeps a
        // dump to one transfer and the parent's memory from growing with the run.
        port.sim->ClearLog();
        // The time is looked at only when a report arrives, so the run lasts until the first
        // report after the deadline. Reports that follow the "Q" are still judged and counted, but
        // earn no permit.
        if (!quitting && std::chrono::steady_clock::now() >= end) {
            quitting = true;
            std::fprintf(toChild, "Q\n");
            std::fflush(toChild);
        }
        if (quitting) {
            --running;
            continue;
        }
        // The order matters: the worker may start sending as soon as it has its permit, so the new
        // faults must be in place before that.
        arm(port);
        std::fprintf(toChild, "G %u\n", k);
        std::fflush(toChild);
        if (nTransfers == 100) {
            hwmWarm = StatusKb("VmHWM", childId);
            rssWarm = StatusKb("VmRSS", childId);
        }
        // The -1 serves as the mark that this has not been measured yet, so only the first report
        // past half-time takes it.
        if (hwmHalf < 0 && std::chrono::steady_clock::now() >= half) {
            hwmHalf = StatusKb("VmHWM", childId);
            rssHalf = StatusKb("VmRSS", childId);
        }
        if (nTransfers % 100 == 0) {
            std::printf("  %ld transfers, sender VmRSS %ld kB\n", nTransfers,
                        StatusKb("VmRSS", childId));
            std::fflush(stdout);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    (void)running;

    // Whole minutes, rounded down: a run of 90 seconds is shown as 1 min.
    std::printf("\n| Soak (%ld min, %d ports, seed %llu) | |\n|---|---|\n", seconds / 60, nPorts,
                static_cast<unsigned long long>(seed));
    std::printf("| Transfers | %ld |\n", nTransfers);
    std::printf("| Bytes verified (stored exactly as sent) | %llu |\n",
                static_cast<unsigned long long>(nBytesVerified));
    std::printf("| Faults injected (line faults and random NACKs) | %llu |\n",
                static_cast<unsigned long long>(nFaults));
    std::printf("| Receiver restarts | %llu |\n", static_cast<unsigned long long>(nRestarts));
    for (const auto& [word, n] : outcomes) std::printf("| Outcome %s | %ld |\n", word.c_str(), n);
    std::printf("| Frames the receiver's checks provably missed | %llu |\n",
                static_cast<unsigned long long>(nUndetected));
    std::printf("| Successes with such a frame (counted, not corrupt successes) | %ld |\n",
                nUndetectedSuccess);
    std::printf("| Corrupt successes | %ld |\n", nCorruptSuccess);
    std::printf(
        "| Sender VmHWM: first transfers / 100 transfers / half-way / end | %ld / %ld / "
        "%ld / %ld kB |\n",
        hwm0, hwmWarm, hwmHalf, hwm1);
    std::printf(
        "| Sender VmRSS: first transfers / 100 transfers / half-way / end | %ld / %ld / "
        "%ld / %ld kB |\n",
        rss0, rssWarm, rssHalf, rss1);
    std::printf("\n| Line during the transfer | Transfers | Outcomes |\n|---|---|---|\n");
    for (const auto& [name, tally] : byProfile) {
        std::string words;
        for (const auto& [word, n] : tally.outcomes)
            words += (words.empty() ? "" : ", ") + word + " " + std::to_string(n);
        std::printf("| %s | %ld | %s |\n", name.c_str(), tally.nTransfers, words.c_str());
    }
    std::fflush(stdout);
    // Transfers that failed, and successes with a frame the checks missed, show in the table but
    // do not fail the run.
    return nCorruptSuccess == 0 ? 0 : 1;
}
