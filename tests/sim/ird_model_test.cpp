// The receiver core (the receiver model with its line's faults and its log) driven byte by
// byte as a host would drive it, on a clock the test steps: what the receiver answers, stores
// and counts, with no pseudo-terminal and no waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_session.h"
#include "mini_host.h"
#include "sim/sim_core.h"
#include "test_image.h"
#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"

using namespace std::chrono_literals;

namespace {

// The host is the rig itself: what it writes reaches the core at once.
class SimModel : public ::testing::Test, public CHostSession<CCoreRig, CCoreRig*> {
protected:
    // host starts as a null pointer in CHostSession, and Expect and Connect go through it, so it
    // must be set before any test body runs. The base's sim is already constructed by then.
    SimModel() { host = &sim; }
    // The rig needs no start of its own, so setting the options is the whole of it. Call this
    // before the first byte is sent, so that the connect phase already runs under them.
    void StartWith(const SimOptions& options) { sim.SetOptions(options); }
};

// An image size and magic, with the number of packets the receiver should expect for it.
struct SizeCase {
    std::uint32_t size;
    std::uint32_t magic;
    std::uint32_t packets;
};

// The parameter comes through WithParamInterface because SimModel is already a ::testing::Test.
// TestWithParam would bring in a second Test base.
class SimSizes : public SimModel, public ::testing::WithParamInterface<SizeCase> {};

// Plays a whole session for one size and holds the packet count, the receiver's own verdict and
// the stored bytes against the image sent.
TEST_P(SimSizes, EveryImageSizeVerifies) {
    const SizeCase c = GetParam();
    UseImage(c.size, c.magic);
    StartWith({});
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success) << sim.Transcript();
    const auto r = sim.Result(1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->bVerified) << r->strVerify;
    EXPECT_EQ(r->nPacketCount, c.packets);
    EXPECT_EQ(r->counters.nPacketsAccepted, c.packets);
    // Stored means the header followed by exactly the data: padding of the last packet kept by
    // mistake would show here even if the count were right.
    EXPECT_EQ(r->image, ImageOf(mini.header, mini.data));
}

// The sizes sit around the packet boundary. The expected count is size / 1021 + 1, rounded down:
// 1020 gives 1, but 1021 gives 2 and 2042 gives 3, because an exact multiple still needs one more
// packet. An empty image takes one packet too.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SimSizes,
    ::testing::Values(SizeCase{0, MAGIC_IRD_UPGRADE, 1}, SizeCase{3, MAGIC_BOOT_UPGRADE, 1},
                      SizeCase{1020, MAGIC_IRD_UPGRADE, 1}, SizeCase{1021, MAGIC_BOOT_UPGRADE, 2},
                      SizeCase{1022, MAGIC_IRD_UPGRADE, 2}, SizeCase{2042, MAGIC_IRD_UPGRADE, 3},
                      SizeCase{20000, MAGIC_BOOT_UPGRADE, 20}));

// One damaged packet: which fault, in which of the three packets (0 to 2), and how the receiver's
// reason for refusing it must begin.
struct FaultCase {
    const char* name;
    Fault fault;
    std::uint32_t index;
    const char* why;  // start of the refusal note
};

class SimFaults : public SimModel, public ::testing::WithParamInterface<FaultCase> {};

// The mini host damages the chosen packet once, and the receiver must refuse that copy, ask again
// and store the good one. The session then ends as if nothing had happened, apart from the
// counters.
TEST_P(SimFaults, BadPacketIsRefusedAndAskedForAgain) {
    const FaultCase c = GetParam();
    UseImage(THREE_PACKETS);
    mini.faults[c.index] = c.fault;
    StartWith({});
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success) << sim.Transcript();
    const std::string k = std::to_string(c.index);
    // For index 1 this looks for "hPKT1! rE9 hEA rE7 hPKT1 rE8": the bad packet (marked !), the
    // NACK, the host's transfer ACK, the same request again, then the good copy and its ACK.
    EXPECT_NE(sim.Transcript().find("hPKT" + k + "! rE9 hEA rE7 hPKT" + k + " rE8"),
              std::string::npos)
        << sim.Transcript();
    const auto r = sim.Result(1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->bVerified) << r->strVerify;
    EXPECT_EQ(r->image, ImageOf(mini.header, mini.data)) << "the refused copy must not be kept";
    EXPECT_EQ(r->counters.nNacks, 1u);
    EXPECT_EQ(r->counters.nBadPackets, 1u);
    // Three packets of the image plus the one refused copy. A refusal counts as a received packet,
    // though not as an accepted one.
    EXPECT_EQ(r->counters.nPackets, 4u);
    // Set from the log's refused packets, where rfind with position 0 tests for a prefix. A later
    // refusal would overwrite an earlier one, which is harmless here as the counters above allow
    // just one.
    bool noted = false;
    for (const auto& e : sim.Log())
        if (e.kind == SimLogEntry::Packet && !e.bOk) noted = e.strNote.rfind(c.why, 0) == 0;
    EXPECT_TRUE(noted) << "refusal reason should start with " << c.why;
}

INSTANTIATE_TEST_SUITE_P(Faults, SimFaults,
                         ::testing::Values(FaultCase{"Checksum", Fault::Checksum, 0, "checksum"},
                                           FaultCase{"Payload", Fault::Payload, 1, "checksum"},
                                           FaultCase{"Mark", Fault::Mark, 1, "mark 0x48"},
                                           FaultCase{"FinalMark", Fault::Mark, 2, "mark"},
                                           FaultCase{"Fill", Fault::Fill, 2, "fill byte 501"}),
                         [](const auto& row) { return std::string(row.param.name); });

// A scripted refusal hits a header that is itself good. The host confirms the NACK with E6 just as
// it confirms an ACK, and the receiver then repeats its header request.
TEST_F(SimModel, ScriptedHeaderNacksAskForTheHeaderAgain) {
    UseImage(1500);
    SimOptions o;
    o.nHeaderNacks = 2;
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    // rfind from position 0 yields 0 when the transcript begins with this text, so the rest of the
    // session is left open.
    EXPECT_EQ(
        sim.Transcript().rfind(
            "hE1 rE2 hEF rE3 hHDR rE5 hE6 rE3 hHDR rE5 hE6 rE3 hHDR rE4 hE6 rE7 hPKT0 rE8", 0),
        0u)
        << sim.Transcript();
    // Two refused headers and the accepted one make three.
    const auto r = sim.Result(1);
    EXPECT_EQ(r->counters.nHeaders, 3u);
    EXPECT_EQ(r->counters.nHeaderNacks, 2u);
    EXPECT_TRUE(r->bVerified);
}

// Driven by hand rather than by Play, as the mini host would send a good header. After the refusal
// the receiver must be back at its header request, and a header with the other known magic must
// then pass.
TEST_F(SimModel, HeaderWithUnknownMagicIsRefused) {
    SimOptions o;
    StartWith(o);
    Connect();
    Bytes bad = CTestImages::Header(MAGIC_IRD_UPGRADE, 10);
    WriteLe32(bad.data(), 0x00252104);  // the magic in the wrong byte order
    host->Send(bad);
    Expect(CMD_HEADER_NACK);
    host->Send(CMD_HEADER_TRANSFER_ACK);
    Expect(CMD_HEADER_REQ);
    host->Send(CTestImages::Header(MAGIC_BOOT_UPGRADE, 10));
    Expect(CMD_HEADER_ACK);
    EXPECT_NE(sim.Transcript().find("hHDR! rE5 hE6 rE3 hHDR rE4"), std::string::npos);
}

// Each listed packet is refused on its first arrival and accepted on its second, so a list of two
// adds two rounds to the transcript and the session still completes.
TEST_F(SimModel, ScriptedDataNacksRefuseEachChosenPacketOnce) {
    UseImage(THREE_PACKETS);
    SimOptions o;
    o.nackPackets = {0, 2};
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    EXPECT_EQ(sim.Transcript(),
              "hE1 rE2 hEF rE3 hHDR rE4 hE6 "
              "rE7 hPKT0 rE9 hEA rE7 hPKT0 rE8 hEA rE7 hPKT1 rE8 hEA "
              "rE7 hPKT2 rE9 hEA rE7 hPKT2 rE8 hEA rEB hED");
    const auto r = sim.Result(1);
    EXPECT_EQ(r->counters.nNacks, 2u);
    // The refused copies were sound, so they count as NACKs but not as bad packets. Compare
    // BadPacketIsRefusedAndAskedForAgain, where both counters rise.
    EXPECT_EQ(r->counters.nBadPackets, 0u);
    EXPECT_TRUE(r->bVerified);
    EXPECT_EQ(r->image, ImageOf(mini.header, mini.data));
}

// How the receiver ends the session, and whether the image was whole by then. The two are
// independent: a failing terminate can follow a complete image.
struct EndCase {
    const char* name;
    bool bFail;
    // Packets accepted before the receiver terminates early. 0 means straight after the header,
    // and -1 leaves the early end out.
    int nEarlyAfter;
    SimOutcome outcome;
    const char* tail;  // how the transcript ends
    bool bVerified;
};

class SimEnds : public SimModel, public ::testing::WithParamInterface<EndCase> {};

// The same host plays every row, and it confirms with ED whichever terminate code it hears. The
// outcome therefore comes from the receiver's options alone.
TEST_P(SimEnds, TerminateRequestsEndTheSession) {
    const EndCase c = GetParam();
    UseImage(THREE_PACKETS);
    SimOptions o;
    o.bFailTerminate = c.bFail;
    o.nEarlyTerminateAfter = c.nEarlyAfter;
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), c.outcome) << sim.Transcript();
    const std::string t = sim.Transcript();
    const std::string tail = c.tail;
    // Guards the subtraction below: with a transcript shorter than the tail the unsigned
    // difference would wrap and substr would throw.
    ASSERT_GE(t.size(), tail.size());
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail) << t;
    const auto r = sim.Result(1);
    EXPECT_EQ(r->bVerified, c.bVerified) << r->strVerify;
}

// With three packets, an early end after 3 falls where the normal end is and counts as Success.
// When a failing and an early end are both set, the failure decides the outcome, as in EarlyFail.
INSTANTIATE_TEST_SUITE_P(
    Ends, SimEnds,
    ::testing::Values(
        EndCase{"Fail", true, -1, SimOutcome::FailedTerminate, "hPKT2 rE8 hEA rEC hED", true},
        EndCase{"EarlyAfterOne", false, 1, SimOutcome::EarlyTerminate, "hPKT0 rE8 hEA rEB hED",
                false},
        EndCase{"EarlyAfterHeader", false, 0, SimOutcome::EarlyTerminate, "hHDR rE4 hE6 rEB hED",
                false},
        EndCase{"EarlyFail", true, 2, SimOutcome::FailedTerminate, "hPKT1 rE8 hEA rEC hED", false},
        EndCase{"EarlyAtTheEndIsNormal", false, 3, SimOutcome::Success, "hPKT2 rE8 hEA rEB hED",
                true}),
    [](const auto& row) { return std::string(row.param.name); });

// An early end keeps what had arrived: the expected image is the full one cut after the header and
// the first payload.
TEST_F(SimModel, EarlyTerminateTellsHowFarItGot) {
    UseImage(THREE_PACKETS);
    SimOptions o;
    o.nEarlyTerminateAfter = 1;
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::EarlyTerminate);
    const auto r = sim.Result(1);
    EXPECT_EQ(r->strVerify, "1 of 3 packets received");
    Bytes firstPacket = ImageOf(mini.header, mini.data);
    firstPacket.resize(IMAGE_HEADER_SIZE + DATA_PAYLOAD_SIZE);
    EXPECT_EQ(r->image, firstPacket);
}

// What goes on the wire when the receiver clears bit 0x20 of its codes, or puts noise first.
struct WireCase {
    const char* name;
    std::uint32_t size;
    std::function<void(SimOptions&)> set;
    const char* received;    // what the host read
    const char* transcript;  // the whole line, or nullptr
};

// The host must understand a code with bit 0x20 cleared, such as C8 for E8, and skip a noise byte,
// or these sessions would not reach Success.
class SimWire : public SimModel, public ::testing::WithParamInterface<WireCase> {};

TEST_P(SimWire, CodesGoOutAsScripted) {
    const WireCase& c = GetParam();
    UseImage(c.size);
    SimOptions o;
    c.set(o);
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success) << sim.Transcript();
    // Rows without a transcript check just what the host read.
    if (c.transcript) {
        EXPECT_EQ(sim.Transcript(), c.transcript);
    }
    EXPECT_EQ(mini.received, c.received);
    EXPECT_TRUE(sim.Result(1)->bVerified);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, SimWire,
    ::testing::Values(
        WireCase{
            "AllMaskedWithNoiseBeforeTheAck", 1500,
            [](SimOptions& o) {
                // Every code loses the bit (E2 becomes C2), while the scripted 0x41 goes out ahead
                // of each data ACK. 1500 bytes make two packets, so 41 C8 appears twice.
                o.bMaskAllCodes = true;
                o.prefixBefore[CMD_DATA_ACK] = {0x41};
            },
            "C2 C3 C4 C7 41 C8 C7 41 C8 CB",
            "hE1 rC2 hEF rC3 hHDR rC4 hE6 rC7 hPKT0 r41 rC8 hEA rC7 hPKT1 r41 rC8 hEA rCB hED"},
        WireCase{"SelectedMasked", 10,
                 [](SimOptions& o) {
                     // Only the two listed codes change: E8 goes out as C8 and EB as CB, and the
                     // rest keep their usual values.
                     o.maskedCodes = {CMD_DATA_ACK, CMD_TERMINATE_REQ};
                 },
                 "E2 E3 E4 E7 C8 CB", nullptr}),
    [](const auto& row) { return std::string(row.param.name); });

// The first two requests pass in silence and the third is answered. Read returns -1 when nothing
// comes within the time, which is how silence is checked in these tests.
TEST_F(SimModel, AnswersOnlyTheKthConnectRequestAndToleratesAStrayOne) {
    SimOptions o;
    o.nConnectAfter = 3;
    StartWith(o);
    host->Send(CMD_CONNECT_REQ);
    EXPECT_EQ(host->Read(60ms), -1);
    host->Send(CMD_CONNECT_REQ);
    EXPECT_EQ(host->Read(60ms), -1);
    host->Send(CMD_CONNECT_REQ);
    Expect(CMD_CONNECT_ACK);
    // A request that crossed the answer on the line is not answered again...
    host->Send(CMD_CONNECT_REQ);
    EXPECT_EQ(host->Read(60ms), -1);
    host->Send(CMD_CONNECT_RE_ACK);
    Expect(CMD_HEADER_REQ);
    // The unanswered requests count too: two before the answer, the answered one and the stray.
    EXPECT_EQ(sim.Current().counters.nConnectRequests, 4u);
}

// One request after the answer is taken as having crossed it on the line, but a second means that
// the host missed the answer, so the receiver sends it again. Without that a single lost ACK would
// end the connect for good.
TEST_F(SimModel, AHostStillCallingAfterTheAnswerIsAnsweredAgain) {
    StartWith({});
    host->Send(CMD_CONNECT_REQ);
    Expect(CMD_CONNECT_ACK);
    host->Send(CMD_CONNECT_REQ);
    EXPECT_EQ(host->Read(60ms), -1);
    host->Send(CMD_CONNECT_REQ);
    Expect(CMD_CONNECT_ACK);
    host->Send(CMD_CONNECT_RE_ACK);
    Expect(CMD_HEADER_REQ);
}

// The requests are still logged, and no session finishes, so WaitFinished runs into its timeout.
TEST_F(SimModel, AReceiverThatNeverAnswersStaysQuiet) {
    SimOptions o;
    o.bNeverAnswer = true;
    StartWith(o);
    for (int i = 0; i < 5; ++i) {
        host->Send(CMD_CONNECT_REQ);
        EXPECT_EQ(host->Read(20ms), -1);
    }
    EXPECT_EQ(sim.Transcript(), "hE1 hE1 hE1 hE1 hE1");
    EXPECT_EQ(sim.WaitFinished(10ms), SimOutcome::Timeout);
}

// Where the host cancels, and what it has said before.
struct CancelCase {
    const char* name;
    int nAfterPackets;   // the host stops answering after this many packets were acknowledged
    bool bInsteadOfAck;  // ED instead of the data transfer ACK (else at the next request)
};

class SimCancel : public SimModel, public ::testing::WithParamInterface<CancelCase> {};

// ED is the host's way to give up, and the receiver must take it both where it waits for a packet
// and where it waits for a transfer ACK.
TEST_P(SimCancel, TerminateAckFromTheHostCancels) {
    const CancelCase c = GetParam();
    UseImage(THREE_PACKETS);
    StartWith({});
    ConnectThroughHeader();
    for (int k = 0; k < c.nAfterPackets; ++k) {
        host->Send(mini.Packet(static_cast<std::uint32_t>(k)));
        Expect(CMD_DATA_ACK);
        // Leaves before the transfer ACK, so that the ED below arrives in its place. In the other
        // rows the loop ends with a data request pending, and ED answers that.
        if (c.bInsteadOfAck && k + 1 == c.nAfterPackets) break;
        host->Send(CMD_DATA_TRANSFER_ACK);
        Expect(CMD_DATA_REQ);
    }
    host->Send(CMD_TERMINATE_ACK);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::CancelledByHost) << sim.Transcript();
    const auto r = sim.Result(1);
    EXPECT_EQ(r->counters.nPacketsAccepted, static_cast<std::uint32_t>(c.nAfterPackets));
    // No row gets beyond two of the three packets, so the image cannot be whole.
    EXPECT_FALSE(r->bVerified);
    // The next call is a fresh session.
    host->Send(CMD_CONNECT_REQ);
    Expect(CMD_CONNECT_ACK);
    EXPECT_EQ(sim.Current().nSession, 2);
}

INSTANTIATE_TEST_SUITE_P(Cancel, SimCancel,
                         ::testing::Values(CancelCase{"AtTheFirstDataRequest", 0, false},
                                           CancelCase{"InsteadOfTheDataAck", 1, true},
                                           CancelCase{"AtALaterDataRequest", 2, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// Two cancels on one rig: session 1 while the receiver still ignores connect requests, session 2
// in the silence between the last transfer ACK and the terminate request.
TEST_F(SimModel, CancelInTheConnectPhaseAndWhileSaving) {
    SimOptions o;
    o.nConnectAfter = 5;
    o.nSaveDelayMs = 300;
    StartWith(o);
    host->Send(CMD_CONNECT_REQ);
    host->Send(CMD_TERMINATE_ACK);
    ASSERT_EQ(sim.WaitFinished(WAIT, 1), SimOutcome::CancelledByHost);

    // Session 2 must connect at the first request. The save delay of 300 ms stays set, and it
    // opens the gap in which the second cancel lands.
    o.nConnectAfter = 1;
    sim.SetOptions(o);
    UseImage(10);
    ConnectThroughHeader();
    host->Send(mini.Packet(0));
    Expect(CMD_DATA_ACK);
    host->Send(CMD_DATA_TRANSFER_ACK);
    host->Send(CMD_TERMINATE_ACK);  // the user gives up while the receiver saves
    ASSERT_EQ(sim.WaitFinished(WAIT, 2), SimOutcome::CancelledByHost);
    // 400 ms outlasts the 300 ms save delay, so a terminate request still pending after the cancel
    // would be heard here.
    EXPECT_EQ(host->Read(400ms), -1) << "no terminate request after the cancel";
    EXPECT_TRUE(sim.Result(2)->bVerified) << "the image was whole when the host cancelled";
}

// Measured from the log's own times rather than by waiting. Both entries are looked up by code and
// direction.
TEST_F(SimModel, SavingDelayIsSilenceBeforeTheTerminateRequest) {
    UseImage(10);
    SimOptions o;
    o.nSaveDelayMs = 150;
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    // -1 stands for not found, and the two assertions after the loop catch it before the
    // difference is taken.
    std::int64_t lastAck = -1, terminate = -1;
    for (const auto& e : sim.Log()) {
        if (e.kind != SimLogEntry::Code) continue;
        if (e.dir == SimDir::HostToIrd && e.code == CMD_DATA_TRANSFER_ACK) lastAck = e.nTimeUs;
        if (e.dir == SimDir::IrdToHost && e.code == CMD_TERMINATE_REQ) terminate = e.nTimeUs;
    }
    ASSERT_GE(lastAck, 0);
    ASSERT_GE(terminate, 0);
    // Log times are in microseconds, so 150 ms is 150'000.
    EXPECT_GE(terminate - lastAck, 150'000);
}

TEST_F(SimModel, LogTimesNeverGoBack) {
    UseImage(3000);
    StartWith({});
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    const auto log = sim.Log();
    // Keeps the loop below from passing on a near-empty log. 3000 bytes make three packets: 7
    // entries up to the header's transfer ACK, 4 for each packet and 2 for the end come to 21.
    ASSERT_GT(log.size(), 20u);
    for (size_t i = 1; i < log.size(); ++i) EXPECT_GE(log[i].nTimeUs, log[i - 1].nTimeUs);
}

// A receiver that stops answering after some packets: the host hears nothing more, and only
// its own terminate byte ends the session.
struct SilentCase {
    const char* name;
    std::uint32_t size;
    int nAfter;
    const char* received;
    bool bVerified;  // the image had arrived; only the answer is missing
};

class SimSilent : public SimModel, public ::testing::WithParamInterface<SilentCase> {};

// The last packet counted is still acknowledged, and the silence starts after that. The host gives
// up listening after 400 ms without having seen an end.
TEST_P(SimSilent, StopsAnsweringAfterSoManyPackets) {
    const SilentCase& c = GetParam();
    UseImage(c.size);
    SimOptions o;
    o.nSilentAfter = c.nAfter;
    StartWith(o);
    mini.Play(*host, 400ms);
    EXPECT_FALSE(mini.bEnded);
    EXPECT_EQ(mini.received, c.received);
    // Silence does not end the session: it stays open, and its state is read through Current,
    // until the host's ED closes it.
    EXPECT_EQ(sim.WaitFinished(10ms), SimOutcome::Timeout);
    EXPECT_EQ(sim.Current().bVerified, c.bVerified) << sim.Current().strVerify;
    host->Send(CMD_TERMINATE_ACK);
    EXPECT_EQ(sim.WaitFinished(WAIT), SimOutcome::CancelledByHost);
}

// In the second row both packets of the 1500 bytes have arrived, so the image verifies although no
// terminate request was sent.
INSTANTIATE_TEST_SUITE_P(
    Silent, SimSilent,
    ::testing::Values(SilentCase{"AfterOnePacket", THREE_PACKETS, 1, "E2 E3 E4 E7 E8", false},
                      SilentCase{"AfterTheFinalPacket", 1500, 2, "E2 E3 E4 E7 E8 E7 E8", true}),
    [](const auto& row) { return std::string(row.param.name); });

// The outcome describes the handshake and bVerified the image. Here the two part: the session runs
// to its normal end over a packet that should have been refused.
TEST_F(SimModel, HookCanSwallowAReplyAndAcceptABadPacket) {
    UseImage(1500);
    mini.faults[0] = Fault::Checksum;
    SimOptions o;
    // The bytes the hook returns go out in place of the receiver's own reply, and nullopt leaves
    // that reply as it is. Just the failed packet is overridden, with an ACK.
    o.hook = [](const SimHostEvent& e) -> std::optional<Bytes> {
        if (e.kind == SimLogEntry::Packet && !e.bOk) return Bytes{CMD_DATA_ACK};
        return std::nullopt;
    };
    StartWith(o);
    mini.Play(*host);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    const auto r = sim.Result(1);
    EXPECT_FALSE(r->bVerified) << "an acknowledged bad packet spoils the image";
    EXPECT_EQ(r->strVerify, "a packet that failed its checks was acknowledged");
}

// Two connect requests where a packet is due make the receiver close the running session as
// HostRestarted and answer as in a new connect phase.
TEST_F(SimModel, HostCallingAgainMidSessionStartsANewOne) {
    UseImage(THREE_PACKETS);
    StartWith({});
    ConnectThroughHeader();
    host->Send(CMD_CONNECT_REQ);  // restarted host, not a packet
    host->Send(CMD_CONNECT_REQ);
    Expect(CMD_CONNECT_ACK);
    EXPECT_EQ(sim.WaitFinished(WAIT, 1), SimOutcome::HostRestarted);
    mini.faults.clear();
    host->Send(CMD_CONNECT_RE_ACK);
    Expect(CMD_HEADER_REQ);
    EXPECT_EQ(sim.Current().nSession, 2);
}

// A packet cut short carries no sign of its end, so the receiver can tell only by the line staying
// quiet for the frame timeout. It then refuses the piece and asks again.
TEST_F(SimModel, IncompletePacketIsRefusedAfterTheFrameTimeout) {
    UseImage(1500);
    SimOptions o;
    o.nFrameTimeoutMs = 100;
    StartWith(o);
    ConnectThroughHeader();
    Bytes part = mini.Packet(0);
    part.resize(500);
    host->Send(part);
    Expect(CMD_DATA_NACK);
    host->Send(CMD_DATA_TRANSFER_ACK);
    Expect(CMD_DATA_REQ);
    // Accepted only if the 500 stale bytes were thrown away. Had they stayed, this packet would be
    // read out of step and fail its checks.
    host->Send(mini.Packet(0));
    Expect(CMD_DATA_ACK);
}

// One rig serves three hosts in turn, with 1000, 2000 and 3000 bytes. The images differ, so a
// result filed under the wrong session or left over from the one before would show.
TEST_F(SimModel, ServesSessionAfterSession) {
    StartWith({});
    for (int n = 1; n <= 3; ++n) {
        CMiniHost h;
        h.data = CTestImages::Pattern(1000u * static_cast<std::uint32_t>(n), n);
        h.header =
            CTestImages::Header(MAGIC_IRD_UPGRADE, static_cast<std::uint32_t>(h.data.size()));
        h.Play(*host);
        ASSERT_EQ(sim.WaitFinished(WAIT, n), SimOutcome::Success);
        EXPECT_EQ(sim.Result(n)->image, ImageOf(h.header, h.data));
    }
    EXPECT_EQ(sim.SessionsFinished(), 3);
    // An earlier session's result can still be fetched after later ones have finished.
    EXPECT_EQ(sim.Result(2)->nSession, 2);
}

// Covers the deadlock in which the receiver waits for a transfer ACK that was lost and the host
// waits for the receiver. The receiver breaks it by repeating its last reply every 30 ms.
TEST_F(SimModel, AQuietHostHearsTheReplyAgainAFewTimes) {
    UseImage(1500);
    SimOptions o;
    o.nRepeatAfterMs = 30;
    StartWith(o);
    ConnectThroughHeader();
    host->Send(mini.Packet(0));
    Expect(CMD_DATA_ACK);
    // The transfer ACK is lost: the receiver says its ACK again, five times at most.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(host->Read(500ms), CMD_DATA_ACK) << "repeat " << i;
    // Five repeat intervals of silence show that the repeats have stopped at their limit.
    EXPECT_EQ(host->Read(150ms), -1);
    // A late transfer ACK is still good: the receiver has stopped repeating but has not left the
    // session.
    host->Send(CMD_DATA_TRANSFER_ACK);
    Expect(CMD_DATA_REQ);
    const auto now = sim.Current();
    EXPECT_EQ(now.counters.nRepeats, 5u);
    EXPECT_EQ(now.counters.nPacketsAccepted, 1u) << "a repeat stores nothing twice";
    host->Send(mini.Packet(1));
    Expect(CMD_DATA_ACK);
    host->Send(CMD_DATA_TRANSFER_ACK);
    Expect(CMD_TERMINATE_REQ);
    host->Send(CMD_TERMINATE_ACK);
    ASSERT_EQ(sim.WaitFinished(WAIT), SimOutcome::Success);
    EXPECT_TRUE(sim.Result(1)->bVerified);
}

// ---- a line that is less than clean --------------------------------------------------------

struct RandomRun {
    std::string transcript;
    SimSessionResult result;
};

// Plays one session on a fresh rig, so that nothing random carries over from an earlier run. If
// the session does not end, the run comes back with an empty transcript, which callers check for.
RandomRun PlayRandom(const SimOptions& options, std::uint32_t size) {
    CCoreRig sim;
    sim.SetOptions(options);
    RandomRun run;
    CMiniHost mini;
    mini.Use(size);
    // The mini host plays until a session has finished, or for 20 s at most on the rig's clock.
    mini.Play(sim, 20s, [&] { return sim.SessionsFinished() >= 1; });
    if (sim.WaitFinished(WAIT) == SimOutcome::Timeout) return run;
    run.transcript = sim.Transcript();
    run.result = *sim.Result(1);
    EXPECT_EQ(run.result.image, ImageOf(mini.header, mini.data));
    return run;
}

// A failing random run can be replayed only if its seed settles everything, so two runs with seed
// 99 must match to the byte and seed 100 must differ.
TEST(SimRandom, TheSameSeedGivesTheSameRefusalsAndNoise) {
    SimOptions o;
    o.dNackRate = 0.25;
    o.dReplyNoiseRate = 0.25;
    o.nSeed = 99;
    const RandomRun a = PlayRandom(o, 20 * DATA_PAYLOAD_SIZE);
    const RandomRun b = PlayRandom(o, 20 * DATA_PAYLOAD_SIZE);
    o.nSeed = 100;
    const RandomRun c = PlayRandom(o, 20 * DATA_PAYLOAD_SIZE);
    ASSERT_FALSE(a.transcript.empty());
    EXPECT_EQ(a.transcript, b.transcript);
    EXPECT_NE(a.transcript, c.transcript);
    EXPECT_GT(a.result.counters.nRandomNacks, 0u);
    // No host byte is changed on this line, so each refusal has to be one drawn at random.
    EXPECT_EQ(a.result.counters.nNacks, a.result.counters.nRandomNacks);
    EXPECT_GT(a.result.counters.nNoiseBytes, 0u);
    EXPECT_TRUE(a.result.bVerified) << a.result.strVerify;
    // 20 full payloads are an exact multiple, which takes a 21st packet.
    EXPECT_EQ(a.result.counters.nPacketsAccepted, 21u);
}

// Noise that looked like a code would steer the host instead of being skipped, and the host also
// takes codes with bit 0x20 cleared. The noise is therefore tested with that bit set.
TEST(SimRandom, NoiseBytesAreNeverCodesTheHostKnows) {
    SimOptions o;
    o.dReplyNoiseRate = 1.0;
    const RandomRun run = PlayRandom(o, 3000);
    ASSERT_TRUE(run.result.bVerified);
    // 3000 bytes make three packets: E2, E3 and E4, then E7 and E8 three times, then EB, which is
    // 10 replies.
    EXPECT_EQ(run.result.counters.nNoiseBytes, 10u) << "one before each of the 10 replies";
    // Every other reply byte is noise; masked with 0x20 it must be no receiver code.
    const std::set<int> codes = {0xE2, 0xE3, 0xE4, 0xE5, 0xE7, 0xE8, 0xE9, 0xEB, 0xEC};
    std::stringstream in(run.transcript);
    bool noiseNext = true;
    for (std::string token; in >> token;) {
        // Tokens starting with h are the host's own and do not take part in the alternation of
        // noise and code.
        if (token[0] != 'r') continue;
        const int b = std::stoi(token.substr(1), nullptr, 16);
        if (noiseNext)
            EXPECT_EQ(codes.count(b | 0x20), 0u) << token;
        else
            EXPECT_EQ(codes.count(b), 1u) << token;
        noiseNext = !noiseNext;
    }
}

TEST(SimRandom, ALossyLineStillDeliversTheImage) {
    SimOptions o;
    o.dDropRate = 0.0003;  // per byte: about one packet in three loses one
    o.nSeed = 5;
    // The two timers cover different losses: the frame timeout refuses a packet short of a byte,
    // and the repeat recovers from a lost one-byte answer.
    o.nFrameTimeoutMs = 60;
    o.nRepeatAfterMs = 60;
    const RandomRun run = PlayRandom(o, 20 * DATA_PAYLOAD_SIZE);
    ASSERT_FALSE(run.transcript.empty()) << "the session did not end";
    EXPECT_GT(run.result.counters.nDropped, 0u);
    EXPECT_TRUE(run.result.bVerified) << run.result.strVerify;
    EXPECT_GT(run.result.counters.nNacks, 0u) << "a packet short of a byte is refused";
}

// ---- the host's bytes taken in runs ---------------------------------------------------------
// Unpaced, the simulator hands the core a whole packet as it read it from the pty. Whatever the
// receiver answers, stores, counts and logs must then be what it does byte by byte, down to
// the times in the log.

// The host's frames reach the core in pieces, with the line quiet for a while between them.
class CPiecedHost : public IHostEnd {
public:
    // Wraps the rig by reference, so the rig must outlive it. nPieces must be at least 1, as Send
    // divides by it.
    CPiecedHost(CCoreRig& rig, int nPieces, std::chrono::milliseconds gap)
        : m_rig(rig), m_nPieces(nPieces), m_gap(gap) {}
    using IHostEnd::Send;
    // Overriding this Send would hide the base's other overloads, which the using declaration
    // brings back.
    void Send(const Bytes& bytes) override {
        // Rounded up, so that no more than nPieces come out: 10 bytes in 3 pieces give a step of 4
        // and pieces of 4, 4 and 2. A single code stays one piece and meets no gap.
        const std::size_t step = (bytes.size() + m_nPieces - 1) / m_nPieces;
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            // The gap falls between pieces, not before the first or after the last, so replies are
            // not delayed by it.
            if (at > 0) m_rig.Wait(m_gap);
            m_rig.Send(Bytes(bytes.begin() + static_cast<long>(at),
                             bytes.begin() + static_cast<long>(std::min(bytes.size(), at + step))));
        }
    }
    int Read(std::chrono::milliseconds timeout) override { return m_rig.Read(timeout); }
    std::chrono::nanoseconds Now() const override { return m_rig.Now(); }

private:
    CCoreRig& m_rig;
    int m_nPieces;
    std::chrono::milliseconds m_gap;
};

// What one play leaves behind, gathered so that the bytewise play and the play in runs can be
// compared field by field.
struct Played {
    std::string received;  // what the host heard
    std::vector<SimLogEntry> log;
    std::vector<SimSessionResult> results;
    SimSessionResult current;
    std::size_t nBytesSent = 0;
    std::size_t nHearCalls = 0;
};

struct RunCase {
    const char* name;
    std::size_t nRun;  // 0: byte by byte
    int nPieces;
    std::chrono::milliseconds gap;
    std::uint32_t size;
    // May be null, for a case that keeps the default options and a faultless host.
    std::function<void(SimOptions&, CMiniHost&)> setUp;
    bool bRunsTaken;    // the core took bytes in runs (else one call for each byte)
    const char* inLog;  // what the log shows the case came to
};

// GoogleTest finds this by its name and argument type and uses it to print the parameter. Without
// it a failure would show the struct as raw bytes.
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

// nRun is passed apart from the case, so that the same case can be played a second time byte by
// byte.
Played PlayInRuns(const RunCase& c, std::size_t nRun) {
    CCoreRig rig;
    rig.nRun = nRun;
    SimOptions o;
    CMiniHost mini;
    mini.Use(c.size);
    // After Use and before SetOptions: the case may add faults to the loaded image, and its
    // options must be complete when the rig gets them.
    if (c.setUp) c.setUp(o, mini);
    rig.SetOptions(o);
    CPiecedHost host(rig, c.nPieces, c.gap);
    // The 3 s bound ends a play whose frames do not get through and whose session therefore may
    // not finish.
    mini.Play(host, 3s, [&] { return rig.SessionsFinished() >= 1; });
    Played p;
    p.received = mini.received;
    p.log = rig.Log();
    // Collects the finished sessions, numbered from 1, until there is no result for the next
    // number. A session still open appears in current alone.
    for (int n = 1; rig.Result(n); ++n) p.results.push_back(*rig.Result(n));
    p.current = rig.Current();
    p.nBytesSent = static_cast<std::size_t>(p.current.counters.nBytesIn);
    p.nHearCalls = rig.nHearCalls;
    return p;
}

void ExpectSameResult(const SimSessionResult& a, const SimSessionResult& b) {
    EXPECT_EQ(a.nSession, b.nSession);
    EXPECT_EQ(a.outcome, b.outcome);
    EXPECT_EQ(a.image, b.image);
    EXPECT_EQ(a.bVerified, b.bVerified);
    EXPECT_EQ(a.strVerify, b.strVerify);
    const SimCounters &x = a.counters, &y = b.counters;
    // Compared as one row, so that a mismatch prints both sets of counters. A counter added to one
    // list must go into the other at the same place.
    EXPECT_EQ(std::vector<std::uint64_t>({x.nConnectRequests, x.nHeaders, x.nHeaderNacks,
                                          x.nPackets, x.nPacketsAccepted, x.nNacks, x.nBadPackets,
                                          x.nRandomNacks, x.nRepeats, x.nBytesIn, x.nBytesOut,
                                          x.LineFaults(), x.nUndetected}),
              std::vector<std::uint64_t>({y.nConnectRequests, y.nHeaders, y.nHeaderNacks,
                                          y.nPackets, y.nPacketsAccepted, y.nNacks, y.nBadPackets,
                                          y.nRandomNacks, y.nRepeats, y.nBytesIn, y.nBytesOut,
                                          y.LineFaults(), y.nUndetected}));
}

class SimRuns : public ::testing::TestWithParam<RunCase> {};

// The bytewise play is the reference, and the play in runs has to match it in replies, results and
// log. The number of calls into the core then tells whether runs were really taken.
TEST_P(SimRuns, TheCoreDoesWithARunWhatItDoesByteByByte) {
    const RunCase& c = GetParam();
    const Played bytewise = PlayInRuns(c, 0);
    const Played runs = PlayInRuns(c, c.nRun);
    // Makes sure the case reached the situation it is named for. Two plays that both missed it
    // would agree and prove nothing.
    const bool shown = std::any_of(bytewise.log.begin(), bytewise.log.end(), [&](const auto& e) {
        return SimLogLine(e).find(c.inLog) != std::string::npos;
    });
    ASSERT_TRUE(shown) << "no \"" << c.inLog << "\" in " << bytewise.log.size() << " entries";
    EXPECT_EQ(runs.received, bytewise.received);
    // Equal lengths are asserted before the loops, which index both lists by the same number. The
    // logs are handled the same way.
    ASSERT_EQ(runs.results.size(), bytewise.results.size());
    for (std::size_t i = 0; i < runs.results.size(); ++i)
        ExpectSameResult(runs.results[i], bytewise.results[i]);
    ExpectSameResult(runs.current, bytewise.current);
    ASSERT_EQ(runs.log.size(), bytewise.log.size());
    for (std::size_t i = 0; i < runs.log.size(); ++i) {
        const SimLogEntry &r = runs.log[i], &b = bytewise.log[i];
        EXPECT_EQ(SimLogLine(r), SimLogLine(b)) << "entry " << i;
        // Checked to the microsecond, so a timeout that fires at a different moment in a run is
        // caught even if the text of the entry agrees.
        EXPECT_EQ(r.nTimeUs, b.nTimeUs) << SimLogLine(r);
    }
    // Whether the runs were taken as runs: a line that changes bytes has them one by one.
    if (c.bRunsTaken)
        EXPECT_LT(runs.nHearCalls, bytewise.nHearCalls);
    else
        EXPECT_EQ(runs.nHearCalls, bytewise.nHearCalls);
}

// In OddRunsAndPausedFrames a frame in three pieces spans 80 ms, more than the 60 ms timeout, yet
// no single gap exceeds 40 ms. It survives only if the timeout counts from the latest bytes and
// not from the start of the frame. At 80 ms between pieces the next case crosses the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimRuns,
    ::testing::Values(
        RunCase{"WholePackets", 4096, 1, 0ms, THREE_PACKETS, nullptr, true, "session 1: "},
        // Runs that end anywhere in a frame, and frames whose pieces come 40 ms apart: each
        // piece keeps the frame alive as its bytes would.
        RunCase{"OddRunsAndPausedFrames", 61, 3, 40ms, THREE_PACKETS,
                [](SimOptions& o, CMiniHost&) { o.nFrameTimeoutMs = 60; }, true, "session 1: "},
        // A frame that stalls longer than that is dropped at the same moment either way.
        RunCase{"FramesThatTimeOut", 4096, 2, 80ms, THREE_PACKETS,
                [](SimOptions& o, CMiniHost&) { o.nFrameTimeoutMs = 60; }, true,
                "incomplete header"},
        RunCase{"RefusedFramesAndNacks", 4096, 1, 0ms, 5 * DATA_PAYLOAD_SIZE,
                [](SimOptions& o, CMiniHost& m) {
                    // Mixes the sources of refusal in one session: a scripted header NACK, a
                    // scripted packet NACK, random NACKs and packets damaged by the host. The
                    // random draws must fall on the same packets in both plays.
                    o.nHeaderNacks = 1;
                    o.nackPackets = {1};
                    o.dNackRate = 0.3;
                    m.faults = {{0, Fault::Checksum}, {2, Fault::Mark}, {4, Fault::Fill}};
                },
                true, "scripted NACK of packet 1"},
        RunCase{"ALineThatChangesBytes", 4096, 1, 0ms, 10 * DATA_PAYLOAD_SIZE,
                [](SimOptions& o, CMiniHost&) {
                    // Both plays use this seed, so they meet the same losses only if the core
                    // draws its faults in the same order. That is why this case expects equal call
                    // counts.
                    o.dDropRate = 0.0003;
                    o.dPacketCorruptRate = 0.2;
                    o.dReplyNoiseRate = 0.2;
                    o.nSeed = 5;
                    o.nFrameTimeoutMs = 60;
                    o.nRepeatAfterMs = 60;
                },
                false, "lost 0x"}),
    [](const ::testing::TestParamInfo<RunCase>& row) { return std::string(row.param.name); });

}  // namespace
