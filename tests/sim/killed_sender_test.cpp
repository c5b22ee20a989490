// A sender killed outright (SIGKILL) in the middle of a transfer: the port it held must open at
// once for the next sender, and that transfer must work. (Lines that vanish under a live engine
// are tests/transfer/vanishing_test.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/ird_simulator.h"
#include "test_image.h"

using namespace std::chrono_literals;

namespace {

pid_t Spawn(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        std::vector<char*> argv;
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// A sender killed outright in the middle of the data leaves nothing that holds the port: the
// next sender opens it at once (no lock, no exclusive flag left behind) and its transfer works.
TEST(KilledSender, LeavesThePortOpenableAtOnce) {
    CTestImages images;
    const std::string link = images.Dir() + "/ttyIRD";
    const auto data = CTestImages::Pattern(40 * 1021);
    const std::string path = images.WriteImage("image.auc", data);
    CIrdSimulator sim;
    SimOptions options;
    options.nBaud = 115200;  // about four seconds on the line: time to be killed in
    sim.SetOptions(options);
    ASSERT_EQ(sim.Open(link), 1);
    ASSERT_EQ(sim.Start(), 1);

    const pid_t first = Spawn({QUORVEL_SEND, "--port", link, path});
    ASSERT_GT(first, 0);
    for (int i = 0; i < 1000 && sim.Current().counters.nPacketsAccepted < 3; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(sim.Current().counters.nPacketsAccepted, 3u) << "the transfer did not get going";
    ASSERT_EQ(kill(first, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFSIGNALED(status));

    // What the receiver was saying when the sender died is on the line before the next sender
    // opens the port (a real sender takes longer than that to start): its open purges it.
    // Bytes count, not only logged frames: a packet still crossing the paced line logs
    // nothing until its last byte, and a slow machine stretches it past a quiet look.
    const auto heard = [&sim] {
        return std::make_pair(sim.Log().size(), sim.Current().counters.nBytesIn);
    };
    for (auto seen = std::make_pair(size_t{0}, decltype(heard().second){0}); seen != heard();) {
        seen = heard();
        std::this_thread::sleep_for(100ms);
    }
    options.nBaud = 0;
    sim.SetOptions(options);
    const pid_t second = Spawn({QUORVEL_SEND, "--wait", "10", "--port", link, path});
    ASSERT_EQ(waitpid(second, &status, 0), second);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second sender could not use the port";
    const auto last = sim.Result(0);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->outcome, SimOutcome::Success);
    auto image = CTestImages::Header(MAGIC_IRD_UPGRADE, static_cast<std::uint32_t>(data.size()));
    image.insert(image.end(), data.begin(), data.end());
    EXPECT_EQ(last->image, image);
}

}  // namespace
