#pragma once
// What the sender's tests check after a run, on Linux and under Wine alike: the texts it said,
// what the receiver stored, and the last code the host put on the line; and the receiver's
// scripts both sets of tests run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output_lines.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/protocol.h"

// Every packet answered with more unrecognised bytes in a row (1600 of 0x41, which the engine
// reads as 0x61) than the retry limit allows: the limit is reached without waiting for silence.
inline void AnswerPacketsWithUnrecognisedBytes(SimOptions& options) {
    options.hook = [](const SimHostEvent& e) -> std::optional<std::vector<std::uint8_t>> {
        if (e.kind != SimLogEntry::Packet) return std::nullopt;
        return std::vector<std::uint8_t>(1600, 0x41);
    };
}

// The outcome and each of texts said exactly once.
inline void ExpectSaidOnce(const std::string& out, const std::string& outcome,
                           const std::vector<std::string>& texts) {
    EXPECT_EQ(CountLine(out, outcome), 1) << out;
    for (const std::string& text : texts) EXPECT_EQ(CountLine(out, text), 1) << text << "\n" << out;
}

// The receiver's last session ended with the .auc image of data stored whole and verified.
inline void ExpectReceiverHolds(const CIrdSimulator& sim, const std::vector<std::uint8_t>& data) {
    const auto result = sim.Result();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->bVerified) << result->strVerify;
    std::vector<std::uint8_t> expected =
        CTestImages::Header(MAGIC_IRD_UPGRADE, static_cast<std::uint32_t>(data.size()));
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(result->image, expected);
}

// The last code or frame the host sent was code.
inline void ExpectLastHostCode(const CIrdSimulator& sim, std::uint8_t code) {
    const std::vector<SimLogEntry> log = sim.Log();
    auto last = std::find_if(log.rbegin(), log.rend(), [](const SimLogEntry& e) {
        return e.dir == SimDir::HostToIrd && e.kind != SimLogEntry::Note;
    });
    ASSERT_NE(last, log.rend());
    EXPECT_EQ(last->kind, SimLogEntry::Code);
    EXPECT_EQ(last->code, code) << sim.Transcript(true);
}
