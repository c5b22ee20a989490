// The line's faults and the receiver's own failures, on the core and on the fault layer alone:
// each kind does what it says, is counted, and replays from its seed.
#include "sim/line_faults.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <string>
#include <vector>

#include "mini_host.h"
#include "sim/ird_model.h"
#include "test_image.h"
#include "transfer/code_names.h"
#include "transfer/protocol.h"

using namespace std::chrono_literals;

namespace {

// ---- the fault layer ------------------------------------------------------------------------

struct HostByteCase {
    // GoogleTest appends this to the test's name, so it must be unique within the table and hold
    // only letters, digits and underscores.
    const char* name;
    // A member pointer lets one fixture switch on whichever rate the row names.
    double SimOptions::*rate;
    bool bLost;       // else: altered
    bool bPerPacket;  // applies only inside frames
};

// The fault layer alone with the row's rate at 1 (every byte it may hit is hit), its first
// session begun.
template <class Case>
class FaultLayer : public ::testing::TestWithParam<Case> {
protected:
    // The other options keep their defaults. The tests' exact fault counts rely on those adding no
    // line faults of their own.
    void SetUp() override {
        SimOptions o;
        o.*this->GetParam().rate = 1.0;
        faults.SetOptions(o);
        faults.BeginSession(1);
    }

    // Declared before the layer that takes its address: members are built in this order and
    // destroyed in reverse, so the log outlives its user.
    CSimLog log;
    CLineFaults faults{&log};
};

// Host to receiver: ToReceiver gives back the byte, or no value when the line lost it, and reports
// a change through its last argument.
class HostByteFaults : public FaultLayer<HostByteCase> {};

// Offers one connect byte, one code byte and 100 frame bytes. The connect byte is spared, so a
// plain rate must count 101 hits, and a per-packet rate, which spares the code byte too, 100.
TEST_P(HostByteFaults, EveryByteIsHitAndCountedButNotWhileConnecting) {
    const HostByteCase c = GetParam();
    // Starts true so that the check below proves the layer clears the flag itself on an untouched
    // byte.
    bool altered = true;
    EXPECT_EQ(faults.ToReceiver(0xE1, SimLinePhase::Connecting, SimTime(0), altered), 0xE1);
    EXPECT_FALSE(altered) << "the connect phase is left clean";
    const auto codes = faults.ToReceiver(0xEA, SimLinePhase::Codes, SimTime(0), altered);
    if (c.bPerPacket) {
        EXPECT_EQ(codes, 0xEA) << "a per-packet rate touches frames only";
    }
    for (int i = 0; i < 100; ++i) {
        const std::uint8_t sent = static_cast<std::uint8_t>(0x47 + i);
        const auto got = faults.ToReceiver(sent, SimLinePhase::Frame, SimTime(0), altered);
        if (c.bLost) {
            EXPECT_FALSE(got.has_value());
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(altered);
            // XOR leaves a 1 for each bit that differs. It yields an int, and std::popcount takes
            // only unsigned types, hence the cast.
            EXPECT_EQ(std::popcount(static_cast<unsigned>(*got ^ sent)), 1) << "one bit flipped";
        }
    }
    const SimCounters& n = faults.Counts();
    EXPECT_EQ(c.bLost ? n.nDropped : n.nCorrupted, c.bPerPacket ? 100u : 101u);
    // The total equals the row's own counter, so no other kind of line fault was counted beside
    // it.
    EXPECT_EQ(n.LineFaults(), c.bPerPacket ? 100u : 101u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HostByteFaults,
    ::testing::Values(HostByteCase{"Drop", &SimOptions::dDropRate, true, false},
                      HostByteCase{"Corrupt", &SimOptions::dCorruptRate, false, false},
                      HostByteCase{"PacketDrop", &SimOptions::dPacketDropRate, true, true},
                      HostByteCase{"PacketCorrupt", &SimOptions::dPacketCorruptRate, false, true}),
    [](const auto& row) { return std::string(row.param.name); });

// Bytes are offered one at a time but the rate is a share of packets. Were 0.25 applied to each
// byte, practically every packet would lose something and the count would be near 4000 instead of
// 1000.
TEST(LineFaults, APerPacketRateHitsThatShareOfPackets) {
    CSimLog log;
    CLineFaults faults(&log);
    SimOptions o;
    o.dPacketDropRate = 0.25;
    // A fixed seed makes the count the same on each run, so the tolerance cannot fail now and
    // then.
    o.nSeed = 7;
    faults.SetOptions(o);
    faults.BeginSession(1);
    int hit = 0;
    constexpr int PACKETS = 4000;
    for (int k = 0; k < PACKETS; ++k) {
        bool lost = false, altered = false;
        for (std::uint32_t i = 0; i < DATA_PACKET_SIZE; ++i)
            if (!faults.ToReceiver(0x55, SimLinePhase::Frame, SimTime(0), altered)) lost = true;
        // A packet counts once however many of its bytes were lost.
        hit += lost ? 1 : 0;
    }
    // 4000 draws of p = 0.25: the standard deviation is 27 packets.
    EXPECT_NEAR(hit, PACKETS / 4, 150);
}

struct ReplyCase {
    const char* name;
    double SimOptions::*rate;
    size_t nLength;  // bytes the host gets for one reply byte
    // Noise before a reply predates the rule and comes in the connect phase too; the tests
    // of the noise count on one before every reply.
    bool bConnectingClean;
};

// Receiver to host: ToHost takes a reply and returns what arrives, so a lost byte shows as an
// empty result and a repeated or noisy one as two bytes.
class ReplyFaults : public FaultLayer<ReplyCase> {};

TEST_P(ReplyFaults, ReceiverBytesAreChangedLostOrRepeated) {
    const ReplyCase c = GetParam();
    const Bytes connecting = faults.ToHost({CMD_CONNECT_ACK}, SimLinePhase::Connecting, SimTime(0));
    if (c.bConnectingClean) {
        EXPECT_EQ(connecting, Bytes{CMD_CONNECT_ACK});
    } else {
        // The reply itself plus one byte of noise.
        EXPECT_EQ(connecting.size(), 2u);
    }
    int codes = 0, noise = 0;
    for (int i = 0; i < 200; ++i) {
        const Bytes out = faults.ToHost({CMD_DATA_ACK}, SimLinePhase::Codes, SimTime(0));
        ASSERT_EQ(out.size(), c.nLength);
        // Comparing member pointers tells which row is running. Only a duplicate has contents
        // known in full; for the noise row the length is all that is checked.
        if (c.rate == &SimOptions::dReplyDupRate) {
            EXPECT_EQ(out, (Bytes{CMD_DATA_ACK, CMD_DATA_ACK}));
        }
        // Besides skipping checks meant for corruption, this keeps out[0] below from reading the
        // empty result of the Drop row.
        if (c.rate != &SimOptions::dReplyCorruptRate) continue;
        const std::uint8_t b = out[0];
        // The host sets the mask bits before it looks at a code, so a change confined to those
        // bits would go unnoticed. The comparison is therefore made after masking.
        EXPECT_NE(b | CMD_RECEIVED_MASK, CMD_DATA_ACK) << "turned into another byte";
        (IsReceiverCode(b | CMD_RECEIVED_MASK) ? codes : noise) += 1;
    }
    // Both kinds must turn up among the 200, because the host treats them differently: a wrong
    // code makes it act, an unknown byte is ignored.
    if (c.rate == &SimOptions::dReplyCorruptRate) {
        EXPECT_GT(codes, 50) << "some become other codes";
        EXPECT_GT(noise, 50) << "some become bytes the host does not know";
    }
    // 200 code replies, plus the connect reply where the kind touches that phase as well.
    EXPECT_EQ(faults.Counts().LineFaults(), c.bConnectingClean ? 200u : 201u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReplyFaults,
    ::testing::Values(ReplyCase{"Corrupt", &SimOptions::dReplyCorruptRate, 1, true},
                      ReplyCase{"Drop", &SimOptions::dReplyDropRate, 0, true},
                      ReplyCase{"Duplicate", &SimOptions::dReplyDupRate, 2, true},
                      ReplyCase{"Noise", &SimOptions::dReplyNoiseRate, 2, false}),
    [](const auto& row) { return std::string(row.param.name); });

// Turns the faults of 64 rounds into a 128-character string, so that whole sequences compare at
// once. Each call builds a new log and layer, which leaves seed and session number as the only
// things that can make two strings differ.
TEST(LineFaults, ASessionReplaysFromItsSeedAndTheNextDrawsAfresh) {
    auto draws = [](std::uint64_t seed, int session) {
        CSimLog log;
        CLineFaults faults(&log);
        SimOptions o;
        o.dCorruptRate = 0.3;
        o.dReplyDropRate = 0.3;
        o.nSeed = seed;
        faults.SetOptions(o);
        faults.BeginSession(session);
        std::string seen;
        for (int i = 0; i < 64; ++i) {
            bool altered = false;
            // The call in the condition finishes before either branch is evaluated, so altered
            // already holds this byte's result.
            seen += faults.ToReceiver(0x10, SimLinePhase::Frame, SimTime(0), altered)
                        ? (altered ? 'x' : '.')
                        : '-';
            seen +=
                faults.ToHost({CMD_DATA_REQ}, SimLinePhase::Codes, SimTime(0)).empty() ? 'L' : 'r';
        }
        return seen;
    };
    EXPECT_EQ(draws(11, 1), draws(11, 1));
    EXPECT_NE(draws(11, 1), draws(11, 2));
    EXPECT_NE(draws(11, 1), draws(12, 1));
}

// ---- the receiver's own failures, on the core -----------------------------------------------

class ReceiverFailures : public ::testing::Test {
protected:
    // The rig's clock is virtual and moves only in Read and Wait, so the seconds in these tests
    // cost no real time.
    CCoreRig rig;
    CMiniHost mini;
};

TEST_F(ReceiverFailures, ARestartLosesTheSessionAndTheReceiverBootsBeforeItAnswersAgain) {
    SimOptions o;
    o.nRestartAfter = 1;
    o.nBootMs = 2000;
    rig.SetOptions(o);
    mini.Use(THREE_PACKETS);
    // One second is shorter than the boot, so the receiver is still deaf when Play returns. The
    // host counts itself connected and does not call again, so it hears nothing more.
    mini.Play(rig, 1s);
    EXPECT_FALSE(mini.bEnded);
    EXPECT_EQ(mini.received, "E2 E3 E4 E7 E8") << "nothing after the first packet's ACK";
    ASSERT_EQ(rig.WaitFinished(WAIT), SimOutcome::Restarted);
    EXPECT_EQ(rig.Result(1)->counters.nPacketsAccepted, 1u);
    EXPECT_FALSE(rig.Result(1)->bVerified);

    // Freshly restarted it hears nothing; once booted it answers a new call.
    rig.SetOptions({});
    CCoreRig& host = rig;
    host.Send(CMD_CONNECT_REQ);
    EXPECT_EQ(host.Read(10ms), -1) << "still booting";
    // The restart came within the first second, so 2000 ms from here is past the end of the boot
    // wherever in that second it fell.
    host.Wait(2000ms);
    host.Send(CMD_CONNECT_REQ);
    EXPECT_EQ(host.Read(10ms), CMD_CONNECT_ACK);
    // Session 2, not 3: the call made during the boot opened none.
    EXPECT_EQ(rig.Current().nSession, 2);
}

// At 0.2 per accepted packet, the chance that all 40 pass without a restart is 0.8^40, about 1 in
// 7500, and the fixed seed settles the outcome for good.
TEST_F(ReceiverFailures, ARandomRestartRateRestartsAfterSomePacket) {
    SimOptions o;
    o.dRestartRate = 0.2;  // per accepted packet
    o.nSeed = 3;
    rig.SetOptions(o);
    mini.Use(40 * DATA_PAYLOAD_SIZE);
    mini.Play(rig, 2s);
    ASSERT_EQ(rig.WaitFinished(WAIT), SimOutcome::Restarted) << rig.Transcript();
    const auto accepted = rig.Result(1)->counters.nPacketsAccepted;
    EXPECT_GE(accepted, 1u);
    EXPECT_LT(accepted, 41u);
}

// 1500 bytes make two packets. Packet 0 gives E7 E8, then packet 1 gives E7 E9 three times, and
// the third NACK reaches the limit, so EC follows instead of another request.
TEST_F(ReceiverFailures, AHopelessPacketMakesTheReceiverGiveUp) {
    SimOptions o;
    o.nGiveUpAfterNacks = 3;
    rig.SetOptions(o);
    mini.Use(1500);
    // Packet 1 is spoilt on each of its first three sendings.
    struct Spoiler : IHostEnd {
        CCoreRig* rig;
        int nSpoilt = 0;
        void Send(const Bytes& bytes) override {
            Bytes b = bytes;
            // b[1] is the first payload byte, and offset 1021 is where packet 1's data starts, so
            // this picks out packet 1 by content. The size test comes first and keeps one-byte
            // codes from being indexed past their end.
            if (b.size() == DATA_PACKET_SIZE && b[1] == CTestImages::Pattern(1500)[1021] &&
                nSpoilt < 3) {
                // Only the sum is spoilt, and only in this copy, so the host sends the same good
                // packet again after each NACK.
                b[DATA_CHECKSUM_OFFSET] ^= 1;
                ++nSpoilt;
            }
            rig->Send(b);
        }
        int Read(std::chrono::milliseconds t) override { return rig->Read(t); }
        std::chrono::nanoseconds Now() const override { return rig->Now(); }
    } spoiler;
    spoiler.rig = &rig;
    mini.Play(spoiler);
    ASSERT_TRUE(mini.bEnded);
    EXPECT_EQ(mini.received, "E2 E3 E4 E7 E8 E7 E9 E7 E9 E7 E9 EC");
    ASSERT_EQ(rig.WaitFinished(WAIT), SimOutcome::FailedTerminate);
    EXPECT_EQ(rig.Result(1)->counters.nNacks, 3u);
}

TEST_F(ReceiverFailures, APoweredOffReceiverIgnoresCallsUntilItIsOn) {
    SimOptions o;
    o.nPowerOnAfterMs = 500;
    rig.SetOptions(o);
    // Each unanswered Read moves the clock by its full 55 ms, so nine calls end at 495 ms, just
    // short of power-on.
    for (int i = 0; i < 9; ++i) {
        rig.Send(CMD_CONNECT_REQ);
        EXPECT_EQ(rig.Read(55ms), -1)
            << "call " << i << " at " << rig.Now().count() / 1'000'000 << " ms";
    }
    rig.Send(CMD_CONNECT_REQ);  // at 495 ms
    // This wait runs across the 500 ms mark: a call made while the power was off is not answered
    // late.
    EXPECT_EQ(rig.Read(55ms), -1);
    rig.Send(CMD_CONNECT_REQ);  // at 550 ms
    EXPECT_EQ(rig.Read(55ms), CMD_CONNECT_ACK);
    EXPECT_EQ(rig.Current().counters.nConnectRequests, 1u) << "the deaf calls were not heard";
}

// ---- what the checks cannot see ------------------------------------------------------------

// The receiver model alone, fed one session whose packet the line changed in a way the 16-bit
// sum cannot see: two payload bytes swapped.
TEST(UndetectedCorruption, ASwapThatKeepsTheSumIsStoredButCountedAndNotVerified) {
    CSimLog log;
    CIrdModel model(&log);
    model.SetOptions({});
    SimTime now{0};
    // Plays one turn: feeds the bytes, lets the model act, collects its replies and reports each
    // as sent. The altered list holds the positions the line changed, which the model could not
    // learn from the bytes.
    auto hear = [&](const Bytes& bytes, const std::vector<size_t>& altered = {}) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const bool changed = std::find(altered.begin(), altered.end(), i) != altered.end();
            model.Receive(bytes[i], now, changed);
        }
        model.Advance(now);  // a receiver that saves at once
        Bytes replies;
        for (const auto& r : model.TakeReplies()) replies.insert(replies.end(), r.begin(), r.end());
        for (std::uint8_t b : replies) model.Sent(b, now);
        return replies;
    };
    CMiniHost mini;
    mini.Use(1500);
    EXPECT_EQ(hear({CMD_CONNECT_REQ}), Bytes{CMD_CONNECT_ACK});
    EXPECT_EQ(hear({CMD_CONNECT_RE_ACK}), Bytes{CMD_HEADER_REQ});
    EXPECT_EQ(hear(mini.header), Bytes{CMD_HEADER_ACK});
    EXPECT_EQ(hear({CMD_HEADER_TRANSFER_ACK}), Bytes{CMD_DATA_REQ});
    Bytes p0 = mini.Packet(0);
    std::swap(p0[10], p0[11]);
    // Equal neighbours would make the swap a no-op and the rest of the test meaningless.
    ASSERT_NE(p0[10], p0[11]);
    EXPECT_EQ(hear(p0, {10, 11}), Bytes{CMD_DATA_ACK}) << "the sum passes";
    EXPECT_EQ(hear({CMD_DATA_TRANSFER_ACK}), Bytes{CMD_DATA_REQ});
    EXPECT_EQ(hear(mini.Packet(1)), Bytes{CMD_DATA_ACK});
    EXPECT_EQ(hear({CMD_DATA_TRANSFER_ACK}), Bytes{CMD_TERMINATE_REQ});
    hear({CMD_TERMINATE_ACK});
    const auto ended = model.TakeEnded();
    ASSERT_EQ(ended.size(), 1u);
    const SimSessionResult& r = ended[0];
    // The outcome reflects only how the exchange went; whether the stored image is right is
    // reported apart, in bVerified.
    EXPECT_EQ(r.outcome, SimOutcome::Success);
    // Counted per packet: two altered bytes in one packet make 1.
    EXPECT_EQ(r.counters.nUndetected, 1u);
    EXPECT_FALSE(r.bVerified);
    EXPECT_NE(r.strVerify.find("checks missed"), std::string::npos) << r.strVerify;
    EXPECT_NE(r.image, ImageOf(mini.header, mini.data));
    EXPECT_NE(log.Transcript().find("hPKT0 rE8"), std::string::npos);
}

TEST(UndetectedCorruption, AChangedPacketThatFailsTheSumIsNotCounted) {
    CCoreRig rig;
    SimOptions o;
    o.dPacketCorruptRate = 0.5;
    o.nSeed = 21;
    rig.SetOptions(o);
    CMiniHost mini;
    mini.Use(10 * DATA_PAYLOAD_SIZE);
    // About every second sending is hit, so ten packets need roughly twenty sendings; the limit
    // leaves ample room for the repeats.
    mini.Play(rig, 20s);
    ASSERT_EQ(rig.WaitFinished(WAIT), SimOutcome::Success) << rig.Transcript();
    const auto r = rig.Result(1);
    EXPECT_GT(r->counters.nCorrupted, 0u);
    EXPECT_GT(r->counters.nBadPackets, 0u) << "changed packets are refused";
    // One flipped bit always changes the sum; only several can cancel out.
    if (r->counters.nUndetected == 0) {
        EXPECT_TRUE(r->bVerified) << r->strVerify;
        EXPECT_EQ(r->image, ImageOf(mini.header, mini.data));
    }
}

}  // namespace
