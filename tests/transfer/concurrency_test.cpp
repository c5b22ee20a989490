// Cancel, Stop and destruction at random moments of running transfers, while every window update
// of the worker waits for the test's own thread, the way it waits for a window's event loop.
#include <dirent.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>

#include "pty_pair.h"
#include "recording_owner.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "test_seed.h"
#include "transfer/control_ids.h"
#include "transfer/downloader.h"
#include "transfer/messages.h"

using namespace std::chrono_literals;

namespace {

// Fails loudly instead of hanging the suite when an operation never returns.
class CWatchdog {
public:
    explicit CWatchdog(std::chrono::seconds limit) {
        m_thread = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_cv.wait_for(lock, limit, [this] { return m_bDone; })) {
                std::fprintf(stderr, "deadlock: %s did not return\n", m_what.c_str());
                std::abort();
            }
        });
    }
    ~CWatchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void Doing(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_what = what;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bDone = false;
    std::string m_what = "start";
    std::thread m_thread;
};

enum class Action { Cancel, Stop, Destroy };

struct Stats {
    int cancelled = 0, stopped = 0, destroyed = 0, finishedFirst = 0;
};

// One transfer ended by action after a random time.
void RunOne(CIrdSimulator& sim, const std::string& imagePath, std::mt19937& rng, Action action,
            Stats& stats) {
    CRecordingOwner owner(CRecordingOwner::Serving::CreatorThread);
    owner.strPort = sim.SlavePath();
    owner.strFilePath = imagePath;
    auto engine = std::make_unique<CDownloader>();
    ASSERT_EQ(engine->Init(&owner, sim.SlavePath().c_str()), 1);
    ASSERT_EQ(engine->StartTransfer(), 1);

    // Let the transfer run, serving its updates as an event loop would.
    const auto runFor = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 350)(rng));
    owner.PumpUntil([] { return false; }, runFor);

    int acted = 0;
    switch (action) {
        case Action::Cancel:
            acted = engine->Cancel();
            break;
        case Action::Stop:
            acted = engine->Stop();
            break;
        case Action::Destroy:
            engine.reset();
            break;
    }

    if (engine) {
        ASSERT_TRUE(engine->IsIdle());
        ASSERT_FALSE(engine->HoldsImage()) << "the buffer is released once the worker rests";
        if (acted == 0)
            ++stats.finishedFirst;
        else if (action == Action::Cancel)
            ++stats.cancelled;
        else
            ++stats.stopped;
    } else {
        ++stats.destroyed;
    }

    // At rest means at rest: nothing more reaches the owner.
    owner.ServePendingCalls();
    const size_t seen = owner.Events().size();
    owner.PumpUntil([] { return false; }, 30ms);
    ASSERT_EQ(owner.Events().size(), seen) << "a step ran after the worker was brought to rest";

    // One outcome at most, and a cancel is never reported as a success.
    const auto boxes = owner.Boxes();
    ASSERT_LE(boxes.size(), 1u);
    if (action == Action::Cancel && acted == 1) {
        ASSERT_EQ(boxes, std::vector<std::string>{"Download cancelled."});
    }
    if (action != Action::Cancel && !boxes.empty()) {
        // The receiver serves session after session: one the last Stop left behind may still
        // end with its terminate request, which this transfer answers and reports as what it is.
        const std::string& box = boxes.front();
        ASSERT_TRUE(box == "Download end successfully." ||
                    box.rfind(MSG_INCOMPLETE_PREFIX, 0) == 0)
            << box;
    }
}

TEST(Concurrency, CancelStopAndDestroyAtRandomMoments) {
    const unsigned seed = TestSeed();
    std::mt19937 rng(seed);

    CIrdSimulator sim;
    SimOptions options;      // serves session after session
    options.nBaud = 460800;  // a transfer lasts about 150 ms: actions land in every phase
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1);
    CTestImages images;
    const std::string path = images.WriteImage("small.auc", CTestImages::Pattern(6 * 1021 + 5));

    CWatchdog watchdog(120s);
    Stats stats;
    for (int i = 0; i < 90; ++i) {
        const Action action = static_cast<Action>(i % 3);
        watchdog.Doing("iteration " + std::to_string(i));
        RunOne(sim, path, rng, action, stats);
        if (HasFatalFailure()) {
            std::printf("failed in iteration %d (replay with QUORVEL_TEST_SEED=%u)\n", i, seed);
            return;
        }
    }
    std::printf("cancelled %d, stopped %d, destroyed %d, ended before the action %d\n",
                stats.cancelled, stats.stopped, stats.destroyed, stats.finishedFirst);
    EXPECT_GT(stats.cancelled + stats.stopped, 0) << "no action caught a running transfer";
}

TEST(Concurrency, OutcomeBoxStaysUsableWhileTheWindowWaitsForRest) {
    // The worker sits in its outcome message box when Cancel comes: Cancel must wait for the
    // user to close it, then find the engine idle and write nothing.
    CIrdSimulator sim;
    SimOptions options;
    options.bOnce = true;
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1);
    CTestImages images;

    CRecordingOwner owner(CRecordingOwner::Serving::CreatorThread);
    owner.strPort = sim.SlavePath();
    owner.strFilePath = images.WriteImage("tiny.auc", CTestImages::Pattern(10));
    CDownloader engine;
    ASSERT_EQ(engine.Init(&owner, sim.SlavePath().c_str()), 1);
    ASSERT_EQ(engine.StartTransfer(), 1);
    // Serve the transfer until the receiver has its terminate byte, then stop serving: the
    // worker's outcome (status text and box) now waits for this thread, unless the last pump
    // already carried some of it out.
    ASSERT_TRUE(owner.PumpUntil([&] { return sim.SessionsFinished() >= 1; }, 10s));
    std::this_thread::sleep_for(50ms);
    CWatchdog watchdog(20s);
    EXPECT_EQ(engine.Cancel(), 0) << "the transfer had ended on its own";
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"Download end successfully."});
    EXPECT_EQ(sim.Transcript().find("hED hED"), std::string::npos) << "no second terminate byte";
}

// CPU seconds each thread of this process has used so far, by thread id.
std::map<long, double> ThreadCpuSeconds() {
    std::map<long, double> result;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return result;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const long tid = std::strtol(entry->d_name, nullptr, 10);
        clockid_t clock;
        // A thread's CPU clock: Linux encodes it from the thread id (the kernel's CPUCLOCK_SCHED).
        clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
        timespec t{};
        if (clock_gettime(clock, &t) == 0) result[tid] = t.tv_sec + t.tv_nsec / 1e9;
    }
    closedir(dir);
    return result;
}

// The most CPU any one thread used while the process sat idle for window.
double BusiestThreadWhileIdle(std::chrono::milliseconds window) {
    const auto before = ThreadCpuSeconds();
    std::this_thread::sleep_for(window);
    const auto after = ThreadCpuSeconds();
    double most = 0;
    for (const auto& [tid, seconds] : after) {
        const auto it = before.find(tid);
        if (it != before.end()) most = std::max(most, seconds - it->second);
    }
    return most;
}

// A Stop or Cancel that comes before the worker has taken its release must leave it parked: a
// worker that takes the stale release later spins on an idle engine, and writes to whatever port
// the next transfer opens while the user-interface thread reopens it.
TEST(Concurrency, StopOrCancelRightAfterStartLeavesTheWorkerParked) {
    CPtyPair first, second;
    ASSERT_TRUE(first.Ok() && second.Ok());
    CTestImages images;
    const std::string path = images.WriteImage("tiny.auc", CTestImages::Pattern(100));

    CWatchdog watchdog(120s);
    for (int round = 0; round < 40; ++round) {
        watchdog.Doing("round " + std::to_string(round));
        CRecordingOwner owner(CRecordingOwner::Serving::OwnThread);
        owner.strFilePath = path;
        owner.strPort = first.SlavePath();
        CDownloader engine;
        ASSERT_EQ(engine.Init(&owner, first.SlavePath().c_str()), 1);
        ASSERT_EQ(engine.StartTransfer(), 1);
        const bool cancel = round % 2 == 1;
        if (cancel)
            engine.Cancel();
        else
            engine.Stop();
        ASSERT_TRUE(engine.IsIdle());

        // Idle means idle: no thread of ours may burn a core. A parked worker uses nothing; a
        // spinning one uses the whole window.
        const double busiest = BusiestThreadWhileIdle(60ms);
        ASSERT_LT(busiest, 0.020) << "a thread used " << busiest * 1000
                                  << " ms of CPU in 60 ms while the engine was idle (round "
                                  << round << ")";

        first.ReceiveAll(5ms);  // what the stopped transfer wrote (a cancel's terminate byte)
        owner.strPort = second.SlavePath();
        ASSERT_EQ(engine.StartTransfer(), 1);
        const auto calls = second.Receive(1, 5s);
        ASSERT_EQ(calls, std::vector<unsigned char>{CMD_CONNECT_REQ}) << "round " << round;
        engine.Stop();
        EXPECT_EQ(first.ReceiveAll(5ms), std::vector<unsigned char>{})
            << "a byte reached the old port after the move (round " << round << ")";
        second.ReceiveAll(5ms);
    }
}

}  // namespace
