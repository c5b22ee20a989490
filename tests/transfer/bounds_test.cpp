// The saving wait's budget: at least 20 minutes of silence, twice the estimate's saving term
// (2 s per whole 64 KiB) where that is longer, spread over the 1501 steps of the retry limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "transfer/engine_timings.h"

namespace {

struct BudgetCase {
    std::uint32_t nDataSize;
    long long nBudgetMs;  // worked out by hand
    long long nStepMs;
};

class SavingBudgetTable : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(SavingBudgetTable, BudgetAndStep) {
    const BudgetCase& c = GetParam();
    EXPECT_EQ(SavingBudget(c.nDataSize).count(), c.nBudgetMs);
    EXPECT_EQ(SavingStep(c.nDataSize).count(), c.nStepMs);
    // 1501 failed steps give the whole budget, and one step less would not.
    const long long steps = MAX_RETRY + 1;
    EXPECT_GE(steps * SavingStep(c.nDataSize).count(), c.nBudgetMs);
    EXPECT_LT(steps * (SavingStep(c.nDataSize).count() - 1), c.nBudgetMs);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SavingBudgetTable,
    ::testing::Values(
        // The floor: 1,200,000 ms over 1501 steps is 799.47 ms, so 800 ms a step.
        BudgetCase{0, 1200000, 800}, BudgetCase{1500, 1200000, 800},
        BudgetCase{8388608, 1200000, 800},  // 128 x 64 KiB: 512 s, below the floor
        // 300 x 64 KiB is exactly the floor; one byte short of 301 still is.
        BudgetCase{300u * 65536, 1200000, 800}, BudgetCase{301u * 65536 - 1, 1200000, 800},
        // 301 x 64 KiB: 1204 s, 802.13 ms a step.
        BudgetCase{301u * 65536, 1204000, 803},
        // The largest image, one byte short of 1021 x 64 KiB: 1020 whole ones, 4080 s, 2718.19 ms
        // a step.
        BudgetCase{66912255, 4080000, 2719}));

TEST(SavingBudget, NoLessThanTheProgramItReplaces) {
    // 1501 polls of one 15.6 ms timer tick, a 50-poll window each: about 19.5 minutes.
    const auto replaced = std::chrono::microseconds(1501LL * 50 * 15600);
    EXPECT_GE(SavingBudget(0), replaced);
    EXPECT_GE(SavingBudget(0), std::chrono::minutes(20));
}

}  // namespace
