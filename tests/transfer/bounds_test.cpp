// The saving wait's budget: at least 20 minutes of silence, twice the estimate's saving term
// (2 s per whole 64 KiB) where that is longer, spread over the 1501 steps of the retry limit in
// whole read windows of 50 ms.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "transfer/engine_timings.h"

namespace {

struct BudgetCase {
    std::uint32_t nDataSize;
    long long nBudgetMs;  // worked out by hand
    std::uint32_t nWindows;
};

class SavingBudgetTable : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(SavingBudgetTable, BudgetAndStep) {
    const BudgetCase& c = GetParam();
    EXPECT_EQ(SavingBudget(c.nDataSize).count(), c.nBudgetMs);
    EXPECT_EQ(SavingStepWindows(c.nDataSize), c.nWindows);
    // 1501 failed steps of 50 ms windows give the whole budget, and a window less a step would
    // not.
    const long long steps = MAX_RETRY + 1;
    EXPECT_GE(steps * SavingStepWindows(c.nDataSize) * 50, c.nBudgetMs);
    EXPECT_LT(steps * (SavingStepWindows(c.nDataSize) - 1) * 50, c.nBudgetMs);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SavingBudgetTable,
    ::testing::Values(
        // The floor: 1,200,000 ms over 1501 steps is 799.47 ms: 16 windows, 800 ms a step.
        BudgetCase{0, 1200000, 16}, BudgetCase{1500, 1200000, 16},
        BudgetCase{8388608, 1200000, 16},  // 128 x 64 KiB: 512 s, below the floor
        // 300 x 64 KiB is exactly the floor; one byte short of 301 still is.
        BudgetCase{300u * 65536, 1200000, 16}, BudgetCase{301u * 65536 - 1, 1200000, 16},
        // 301 x 64 KiB: 1204 s, 802.13 ms a step: 17 windows.
        BudgetCase{301u * 65536, 1204000, 17},
        // The largest image, one byte short of 1021 x 64 KiB: 1020 whole ones, 4080 s, 2718.19 ms
        // a step: 55 windows.
        BudgetCase{66912255, 4080000, 55}));

TEST(SavingBudget, NoLessThanTheProgramItReplaces) {
    // 1501 polls of one 15.6 ms timer tick, a 50-poll window each: about 19.5 minutes.
    const auto replaced = std::chrono::microseconds(1501LL * 50 * 15600);
    EXPECT_GE(SavingBudget(0), replaced);
    EXPECT_GE(SavingBudget(0), std::chrono::minutes(20));
    EXPECT_GE((MAX_RETRY + 1) * SavingStepWindows(0) * READ_WINDOW, std::chrono::minutes(20));
}

}  // namespace
