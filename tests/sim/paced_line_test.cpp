// The line's timing between the pseudo-terminal and the receiver: which host bytes the
// receiver may have when, unpaced and paced, and in what order when the rate changes.
#include "sim/paced_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes what is due at now, at most limit bytes of each run, until nothing is.
Bytes TakeDue(CPacedLine& line, SimTime now, std::size_t limit = SIZE_MAX) {
    Bytes got;
    const std::uint8_t* bytes = nullptr;
    for (std::size_t n = 0; (n = line.Due(now, bytes)) > 0;) {
        n = std::min(n, limit);
        got.insert(got.end(), bytes, bytes + n);
        line.Consume(n);
    }
    return got;
}

TEST(SimPacedLine, UnpacedBytesAreDueAtOnceAsOneRun) {
    CPacedLine line;
    line.SetBaud(0);
    const Bytes a = {1, 2, 3}, b = {4, 5, 6, 7};
    line.Arrived(a.data(), a.size(), SimTime(10us));
    line.Arrived(b.data(), b.size(), SimTime(20us));
    EXPECT_EQ(line.NextDue(), SimTime(0)) << "due already";
    const std::uint8_t* bytes = nullptr;
    ASSERT_EQ(line.Due(SimTime(20us), bytes), 7u);
    EXPECT_EQ(Bytes(bytes, bytes + 7), (Bytes{1, 2, 3, 4, 5, 6, 7}));
    line.Consume(5);
    ASSERT_EQ(line.Due(SimTime(20us), bytes), 2u);
    EXPECT_EQ(Bytes(bytes, bytes + 2), (Bytes{6, 7}));
    line.Consume(2);
    EXPECT_FALSE(line.Holding());
    EXPECT_EQ(line.Due(SimTime(1s), bytes), 0u);
    EXPECT_EQ(line.NextDue(), SimTime::max());
}

TEST(SimPacedLine, PacedBytesComeOneCharacterTimeApart) {
    CPacedLine line;
    line.SetBaud(115200);
    const SimTime byteTime = SimTime(10'000'000'000LL / 115200);
    const Bytes a = {1, 2, 3};
    line.Arrived(a.data(), a.size(), SimTime(0));
    EXPECT_EQ(TakeDue(line, byteTime - 1ns), Bytes{});
    EXPECT_EQ(line.NextDue(), byteTime);
    EXPECT_EQ(TakeDue(line, byteTime), Bytes{1});
    EXPECT_EQ(TakeDue(line, 3 * byteTime - 1ns), Bytes{2});
    EXPECT_EQ(TakeDue(line, 3 * byteTime), Bytes{3});
    EXPECT_FALSE(line.Holding());
}

// A reader that takes the line in bulk (the benchmark's line between two ptys) gets every
// byte whole by then, no more than it asks for, and knows when the last one will be.
TEST(SimPacedLine, CompleteTakesEveryByteWholeByThen) {
    CPacedLine line;
    line.SetBaud(115200);
    const SimTime byteTime = SimTime(10'000'000'000LL / 115200);
    EXPECT_EQ(line.LastDue(), SimTime::max()) << "nothing held";
    const Bytes a = {1, 2, 3}, b = {4, 5};
    line.Arrived(a.data(), a.size(), SimTime(0));
    // A later write queues behind the line's last byte, not behind its own arrival.
    line.Arrived(b.data(), b.size(), byteTime);
    EXPECT_EQ(line.Held(), 5u);
    EXPECT_EQ(line.LastDue(), 5 * byteTime);
    std::uint8_t out[8] = {};
    EXPECT_EQ(line.Complete(byteTime - 1ns, out, sizeof out), 0u);
    ASSERT_EQ(line.Complete(4 * byteTime, out, sizeof out), 4u);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));
    ASSERT_EQ(line.Complete(5 * byteTime, out, 2), 2u) << "no more than asked for";
    line.Consume(2);
    EXPECT_EQ(line.Held(), 3u) << "Complete takes nothing by itself";
    ASSERT_EQ(line.Complete(5 * byteTime, out, sizeof out), 3u);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{3, 4, 5}));
    line.Consume(3);
    EXPECT_FALSE(line.Holding());
    EXPECT_EQ(line.LastDue(), SimTime::max());
}

// Unpaced bytes still held when the rate rises, then paced ones: one bulk take spans both and
// is consumed as one run.
TEST(SimPacedLine, CompleteSpansARateChange) {
    CPacedLine line;
    line.SetBaud(0);
    const Bytes a = {1, 2, 3}, b = {4, 5};
    line.Arrived(a.data(), a.size(), SimTime(0));
    EXPECT_EQ(line.LastDue(), SimTime(0)) << "unpaced bytes are due already";
    line.SetBaud(115200);
    line.Arrived(b.data(), b.size(), SimTime(0));
    std::uint8_t out[8] = {};
    ASSERT_EQ(line.Complete(SimTime(1s), out, sizeof out), 5u);
    EXPECT_EQ(Bytes(out, out + 5), (Bytes{1, 2, 3, 4, 5}));
    line.Consume(5);
    EXPECT_FALSE(line.Holding()) << line.Held() << " bytes left behind";
}

// Reply bytes: unpaced, all that is queued goes in one write; paced, each in its turn.
TEST(SimPacedLine, RepliesGoTogetherUnpacedAndOneByOnePaced) {
    const SimTime byteTime = SimTime(10'000'000'000LL / 115200);
    for (const int baud : {0, 115200}) {
        CPacedLine line;
        line.SetBaud(baud);
        line.Queue({0x41, 0xE3}, SimTime(0));
        line.Queue({0xE5}, SimTime(0));
        std::uint8_t out[8] = {};
        if (baud == 0) {
            ASSERT_EQ(line.Sendable(SimTime(0), out, sizeof out), 3u);
            EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x41, 0xE3, 0xE5}));
            EXPECT_EQ(line.Sendable(SimTime(0), out, 2), 2u) << "no more than asked for";
            line.Sent(3);
        } else {
            for (int k = 0; k < 3; ++k) {
                ASSERT_EQ(line.Sendable(k * byteTime, out, sizeof out), 1u) << k;
                EXPECT_EQ(out[0], (Bytes{0x41, 0xE3, 0xE5})[static_cast<std::size_t>(k)]);
                line.Sent(1);
                EXPECT_EQ(line.Sendable((k + 1) * byteTime - 1ns, out, sizeof out), 0u) << k;
            }
        }
        EXPECT_EQ(line.NextDue(), SimTime::max()) << baud;
    }
}

// A session takes the line's rate as it is when it begins, so bytes may be waiting across a
// change of rate: they still reach the receiver in the order they came.
struct RateChange {
    const char* name;
    int before, after;
};

class SimRateChange : public ::testing::TestWithParam<RateChange> {};

TEST_P(SimRateChange, BytesKeepTheirOrder) {
    CPacedLine line;
    line.SetBaud(GetParam().before);
    const Bytes a = {1, 2, 3}, b = {4, 5};
    line.Arrived(a.data(), a.size(), SimTime(0));
    line.SetBaud(GetParam().after);
    line.Arrived(b.data(), b.size(), SimTime(0));
    // Runs taken a byte at a time as well as whole: the order is the line's, not the reader's.
    for (const std::size_t limit : {std::size_t{1}, SIZE_MAX}) {
        CPacedLine copy = line;
        EXPECT_EQ(TakeDue(copy, SimTime(1s), limit), (Bytes{1, 2, 3, 4, 5})) << limit;
        EXPECT_FALSE(copy.Holding());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SimRateChange,
                         ::testing::Values(RateChange{"UnpacedToPaced", 0, 115200},
                                           RateChange{"PacedToUnpaced", 115200, 0},
                                           RateChange{"PacedToSlower", 115200, 9600}),
                         [](const ::testing::TestParamInfo<RateChange>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
