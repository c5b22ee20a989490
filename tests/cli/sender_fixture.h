#pragma once
// The sender's tests' common ground: the real quorvel-send run as a child, simulated receivers
// on pseudo-terminals that serve one session each, and images in a folder of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "flat_json.h"
#include "output_lines.h"
#include "sim/ird_simulator.h"
#include "test_image.h"

class CSenderTest : public ::testing::Test {
protected:
    static constexpr std::chrono::seconds RUN_TIMEOUT{60};

    // A simulator that serves one session, started; null when it could not start.
    CIrdSimulator* AddSim(SimOptions options) {
        options.bOnce = true;
        sims.push_back(std::make_unique<CIrdSimulator>());
        sims.back()->SetOptions(options);
        return sims.back()->Start() == 1 ? sims.back().get() : nullptr;
    }

    // Runs the sender to its end: its exit status, -2 when it did not start.
    int Run(const std::vector<std::string>& args,
            CChildProcess::Output output = CChildProcess::Output::Pipe,
            const std::vector<std::string>& env = {}) {
        if (!child.Start(QUORVEL_SEND_PATH, args, output, env)) return -2;
        return child.Wait(RUN_TIMEOUT);
    }

    // Waits until the receiver has accepted n packets; false when it did not in time.
    static bool WaitPackets(const CIrdSimulator* sim, std::uint32_t n) {
        for (int i = 0; i < 2000; ++i) {
            if (sim->Current().counters.nPacketsAccepted >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Every line of the standard output as a JSON object; a line that is none fails the test.
    std::vector<FlatJsonObject> JsonLines() const {
        std::vector<FlatJsonObject> events;
        for (const std::string& line : Lines(child.Out())) {
            const auto object = ParseFlatJson(line);
            EXPECT_TRUE(object) << "not JSON: " << line;
            if (object) events.push_back(*object);
        }
        return events;
    }

    CTestImages images;
    std::vector<std::unique_ptr<CIrdSimulator>> sims;
    CChildProcess child;
};
