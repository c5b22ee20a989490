// The handshake over a real pseudo-terminal against the project's receiver simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "recording_owner.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/control_ids.h"
#include "transfer/downloader.h"
#include "transfer/upgrade_image.h"

using namespace std::chrono_literals;

namespace {

constexpr auto TRANSFER_TIMEOUT = 20s;

class Protocol : public ::testing::Test {
protected:
    // Starts the simulator with options and a transfer of data; false when either failed.
    // A tap, when given, is handed to the engine's link before the transfer starts.
    bool Begin(const std::vector<std::uint8_t>& data, SimOptions options,
               std::uint32_t magic = MAGIC_IRD_UPGRADE, CComPort::Tap tap = {}) {
        options.bOnce = true;
        sim.SetOptions(options);
        if (sim.Start() != 1) return false;
        owner.strPort = sim.SlavePath();
        owner.strFilePath = images.WriteImage("image.auc", data, magic);
        image = CTestImages::Header(magic, static_cast<std::uint32_t>(data.size()));
        image.insert(image.end(), data.begin(), data.end());
        if (engine.Init(&owner, sim.SlavePath().c_str()) != 1) return false;
        if (tap && engine.SetLinkTap(std::move(tap)) != 1) return false;
        return engine.StartTransfer() == 1;
    }

    bool WaitIdle(std::chrono::milliseconds timeout = TRANSFER_TIMEOUT) {
        if (!owner.WaitForFinishes(1, timeout)) return false;
        for (int i = 0; i < 1000 && !engine.IsIdle(); ++i) std::this_thread::sleep_for(1ms);
        return engine.IsIdle() != 0;
    }

    // Status texts with runs of one text folded into one, for phases whose repeats depend on
    // timing.
    std::vector<std::string> FoldedStatus() const {
        std::vector<std::string> out;
        for (const auto& t : owner.Texts(IDC_LAST_STATUS))
            if (out.empty() || out.back() != t) out.push_back(t);
        return out;
    }

    bool Contains(const std::vector<std::string>& texts, const std::string& t) const {
        return std::find(texts.begin(), texts.end(), t) != texts.end();
    }

    CIrdSimulator sim;
    CRecordingOwner owner;
    CDownloader engine;
    CTestImages images;
    std::vector<std::uint8_t> image;  // header + data, as the receiver must store it
};

TEST_F(Protocol, WorkedSequenceOf1500Bytes) {
    SimOptions options;
    options.nConnectAfter = 2;   // the first request goes unanswered
    // The receiver saves for a while: longer than two of the saving wait's steps (800 ms of
    // silence each for an image this small), shorter than four.
    options.nSaveDelayMs = 2000;
    ASSERT_TRUE(Begin(CTestImages::Pattern(1500), options));
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(sim.WaitFinished(5s), SimOutcome::Success);

    // Pass by pass: every pass shows its status text first.
    const auto status = owner.Texts(IDC_LAST_STATUS);
    const std::vector<std::string> head = {"Sending connect request",
                                           "Waiting connect request ack",  // 1, 2: no answer
                                           "Sending connect request",
                                           "Waiting connect request ack",  // 3, 4
                                           "Sending connect request re ack",
                                           "Waiting header request",  // 5, 6
                                           "Sending header request",
                                           "Waiting header ACK",  // 7, 8
                                           "Sending header transfer ACK",
                                           "Waiting data request",  // 9, 10
                                           "Sendig data packet",
                                           "Waiting data ACK",  // 11, 12
                                           "Sending data transfer ACK",
                                           "Waiting data request",  // 13, 14
                                           "Sendig data packet",
                                           "Waiting data ACK",         // 15, 16
                                           "Please wait for saving"};  // 17
    ASSERT_GT(status.size(), head.size() + 3);
    EXPECT_EQ(std::vector<std::string>(status.begin(), status.begin() + head.size()), head);
    // 18, 19: waiting while the receiver saves, then its request.
    const size_t waits = status.size() - head.size() - 2;
    EXPECT_GE(waits, 2u) << "the saving delay spans several steps";
    EXPECT_LE(waits, 4u) << "each step of the saving wait lasts 800 ms, not one read window";
    for (size_t i = head.size(); i < head.size() + waits; ++i)
        EXPECT_EQ(status[i], "Waiting terminate request");
    EXPECT_EQ(status[status.size() - 2], "Sending success terminate ACK");  // 20
    EXPECT_EQ(status.back(), "Download end successfully.");                 // 21

    // The retry count after every pass: 1 after the unanswered wait, counting up while saving.
    const auto retry = owner.Texts(IDC_RETRY);
    ASSERT_EQ(retry.size(), status.size() - 1) << "every pass but the last shows the count";
    EXPECT_EQ(retry[0], "0");
    EXPECT_EQ(retry[1], "1");
    for (size_t i = 2; i < head.size(); ++i) EXPECT_EQ(retry[i], "0") << "pass " << i + 1;
    for (size_t i = 0; i + 1 < waits; ++i) EXPECT_EQ(retry[head.size() + i], std::to_string(i + 1));
    EXPECT_EQ(retry[head.size() + waits - 1], "0");  // the request arrived
    EXPECT_EQ(retry.back(), "0");

    // What crossed the line, in order.
    EXPECT_EQ(sim.Transcript(),
              "hE1 hE1 rE2 hEF rE3 hHDR rE4 hE6 rE7 hPKT0 rE8 hEA rE7 hPKT1 rE8 hEA rEB hED");
    EXPECT_EQ(owner.Texts(IDC_ACK), (std::vector<std::string>{"0xe2", "0xe3", "0xe4", "0xe7",
                                                              "0xe8", "0xe7", "0xe8", "0xeb"}));
    // Counters and bar: after packet 0 they stand at 1; after the final packet at the totals
    // (the image's size, its packet count), though the packet index wrapped to 0.
    EXPECT_EQ(owner.Texts(IDC_SENT_BYTES), (std::vector<std::string>{"1021", "1500"}));
    EXPECT_EQ(owner.Texts(IDC_PACKETS), (std::vector<std::string>{"1", "2"}));
    std::vector<int> positions;
    int clockStarts = 0, range = -1;
    for (const auto& e : owner.Events()) {
        if (e.kind == OwnerEvent::Pos) positions.push_back(e.nId);
        if (e.kind == OwnerEvent::ClockStart) ++clockStarts;
        if (e.kind == OwnerEvent::Range) range = e.nId;
    }
    EXPECT_EQ(positions, (std::vector<int>{1, 2}));
    EXPECT_EQ(range, 2);
    EXPECT_EQ(clockStarts, 1);
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"Download end successfully."});

    auto result = sim.Result(1);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->bVerified) << result->strVerify;
    EXPECT_EQ(result->image, image);
    EXPECT_FALSE(engine.HoldsImage());
    EXPECT_EQ(engine.Retry(), 0u);
    EXPECT_EQ(engine.LastStatus(), STATUS_IDLE);
}

// What the link's tap saw, as the simulator's transcript tokens, with the engine's packet index
// read inside the tap for each packet: a trace of the line is built on both.
struct TapRecord {
    std::mutex mutex;
    std::vector<std::string> tokens;
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::thread::id> threads;

    CComPort::Tap Tap(const CDownloader& engine) {
        return [this, &engine](CComPort::TapDirection direction, const std::uint8_t* bytes,
                               unsigned count) {
            std::lock_guard<std::mutex> lock(mutex);
            threads.push_back(std::this_thread::get_id());
            char hex[8];
            if (direction == CComPort::TapDirection::Received) {
                for (unsigned i = 0; i < count; ++i) {
                    std::snprintf(hex, sizeof hex, "r%02X", bytes[i]);
                    tokens.push_back(hex);
                }
            } else if (count == IMAGE_HEADER_SIZE) {
                tokens.push_back("hHDR");
            } else if (count == DATA_PACKET_SIZE) {
                tokens.push_back("hPKT" + std::to_string(engine.PacketIndex()));
                packets.emplace_back(bytes, bytes + count);
            } else {
                for (unsigned i = 0; i < count; ++i) {
                    std::snprintf(hex, sizeof hex, "h%02X", bytes[i]);
                    tokens.push_back(hex);
                }
            }
        };
    }
    std::string Transcript() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const std::string& t : tokens) all += (all.empty() ? "" : " ") + t;
        return all;
    }
};

TEST_F(Protocol, LinkTapSeesTheLineWithEachPacketsIndex) {
    SimOptions options;
    options.nConnectAfter = 2;
    options.nHeaderNacks = 1;
    options.nackPackets = {1};
    TapRecord tap;
    const auto data = CTestImages::Pattern(2500);
    ASSERT_TRUE(Begin(data, options, MAGIC_IRD_UPGRADE, tap.Tap(engine)));
    EXPECT_EQ(engine.SetLinkTap({}), 0) << "a transfer runs: the tap stays";
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(sim.WaitFinished(5s), SimOutcome::Success);

    EXPECT_EQ(tap.Transcript(), sim.Transcript());
    EXPECT_EQ(
        tap.Transcript(),
        "hE1 hE1 rE2 hEF rE3 hHDR rE5 hE6 rE3 hHDR rE4 hE6 rE7 hPKT0 rE8 hEA rE7 hPKT1 rE9 hEA "
        "rE7 hPKT1 rE8 hEA rE7 hPKT2 rE8 hEA rEB hED");
    // Each packet is the one its index names: the index read in the tap is exact.
    const std::vector<std::uint32_t> indexes = {0, 1, 1, 2};
    ASSERT_EQ(tap.packets.size(), indexes.size());
    for (size_t i = 0; i < indexes.size(); ++i) {
        std::vector<std::uint8_t> expected(DATA_PACKET_SIZE);
        FillDataPacket(expected.data(), data.data(), static_cast<std::uint32_t>(data.size()),
                       indexes[i], LastPacketIndex(static_cast<std::uint32_t>(data.size())));
        EXPECT_EQ(tap.packets[i], expected) << "packet " << i;
    }
    // A transfer's bytes are all seen on the worker.
    ASSERT_FALSE(tap.threads.empty());
    EXPECT_NE(tap.threads.front(), std::this_thread::get_id());
    EXPECT_EQ(std::count(tap.threads.begin(), tap.threads.end(), tap.threads.front()),
              static_cast<long>(tap.threads.size()));
}

// Receiver behaviours that still end in a stored image.
struct EndingCase {
    const char* name;
    std::uint32_t size;
    std::function<void(SimOptions&)> script;
    SimOutcome simOutcome;
    const char* box;
    std::vector<std::string> mustShow;  // status texts that must appear
    const char* transcriptPart;         // must appear in the line transcript
    bool identical;                     // the receiver holds the whole image
};

class Ending : public Protocol, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(Ending, EndsAsTheReceiverDecides) {
    const EndingCase& c = GetParam();
    SimOptions options;
    c.script(options);
    ASSERT_TRUE(Begin(CTestImages::Pattern(c.size, 7), options, MAGIC_BOOT_UPGRADE));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(sim.WaitFinished(5s), c.simOutcome);
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{c.box});
    EXPECT_EQ(owner.LastText(IDC_LAST_STATUS), c.box);
    const auto status = owner.Texts(IDC_LAST_STATUS);
    for (const auto& t : c.mustShow) EXPECT_TRUE(Contains(status, t)) << t;
    EXPECT_NE(sim.Transcript().find(c.transcriptPart), std::string::npos) << sim.Transcript();
    if (c.identical) {
        auto result = sim.Result(1);
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->bVerified) << result->strVerify;
        EXPECT_EQ(result->image, image);
    }
    EXPECT_TRUE(engine.IsIdle());
    // The figures agree with the verdict: a success had every packet acknowledged.
    const TransferResult r = engine.LastResult();
    if (r.outcome == TransferOutcome::Success) {
        EXPECT_EQ(r.nPacketsAcked, r.nPacketCount);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, Ending,
    ::testing::Values(EndingCase{"HeaderNack",
                                 2045,
                                 [](SimOptions& o) { o.nHeaderNacks = 1; },
                                 SimOutcome::Success,
                                 "Download end successfully.",
                                 {"Sending header transfer NACK"},
                                 "hHDR rE5 hE6 rE3 hHDR rE4 hE6",
                                 true},
                      EndingCase{"DataNackOfMiddlePacket",
                                 2045,
                                 [](SimOptions& o) { o.nackPackets = {1}; },
                                 SimOutcome::Success,
                                 "Download end successfully.",
                                 {"Sending data transfer NACK"},
                                 "hPKT1 rE9 hEA rE7 hPKT1 rE8 hEA rE7 hPKT2",
                                 true},
                      EndingCase{"DataNackOfFinalPacket",
                                 2045,
                                 [](SimOptions& o) { o.nackPackets = {2}; },
                                 SimOutcome::Success,
                                 "Download end successfully.",
                                 {"Sending data transfer NACK", "Please wait for saving"},
                                 "hPKT2 rE9 hEA rE7 hPKT2 rE8 hEA rEB hED",
                                 true},
                      EndingCase{"DataNackOfTheOnlyPacket",
                                 3,
                                 [](SimOptions& o) { o.nackPackets = {0}; },
                                 SimOutcome::Success,
                                 "Download end successfully.",
                                 {"Sending data transfer NACK"},
                                 "hPKT0 rE9 hEA rE7 hPKT0 rE8 hEA rEB hED",
                                 true},
                      EndingCase{"MaskedCodes",
                                 2045,
                                 [](SimOptions& o) { o.bMaskAllCodes = true; },
                                 SimOutcome::Success,
                                 "Download end successfully.",
                                 {"Please wait for saving"},
                                 "rC8",
                                 true},
                      EndingCase{"UnrecognisedByteBeforeAck",
                                 1500,
                                 [](SimOptions& o) { o.prefixBefore[CMD_DATA_ACK] = {0x41}; },
                                 SimOutcome::Success,
                                 "Download end successfully.",
                                 {},
                                 "r41 rE8",
                                 true},
                      EndingCase{"FailTerminate",
                                 1500,
                                 [](SimOptions& o) { o.bFailTerminate = true; },
                                 SimOutcome::FailedTerminate,
                                 "Download Fail.",
                                 {"Sending fail terminate ACK"},
                                 "rEC hED",
                                 false},
                      EndingCase{"EarlyTerminate",
                                 5000,
                                 [](SimOptions& o) { o.nEarlyTerminateAfter = 1; },
                                 SimOutcome::EarlyTerminate,
                                 "Download ended by the receiver before the image was complete "
                                 "(1 of 5 packets).",
                                 {"Sending success terminate ACK"},
                                 "hPKT0 rE8 hEA rEB hED",
                                 false},
                      // The data request moves the host from the header wait straight to
                      // the data; the header it answered was this transfer's.
                      EndingCase{"HeaderAnsweredWithDataRequest",
                                 2045,
                                 [](SimOptions& o) { o.bHeaderAckAsDataReq = true; },
                                 SimOutcome::Success,
                                 "Download end successfully.",
                                 {"Waiting header ACK", "Sendig data packet"},
                                 "rE3 hHDR rE7 hPKT0 rE8",
                                 true},
                      EndingCase{"EmptyImage",
                                 0,
                                 [](SimOptions&) {},
                                 SimOutcome::Success,
                                 "Download end successfully.",
                                 {"Please wait for saving"},
                                 "hPKT0 rE8 hEA rEB hED",
                                 true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Protocol, MaskedAckIsShownAfterTheOr) {
    SimOptions options;
    options.maskedCodes = {CMD_DATA_ACK};
    ASSERT_TRUE(Begin(CTestImages::Pattern(100), options));
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(Contains(owner.Texts(IDC_ACK), "0xe8"));
    EXPECT_FALSE(Contains(owner.Texts(IDC_ACK), "0xc8"));
    EXPECT_NE(sim.Transcript().find("rC8"), std::string::npos);
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"Download end successfully."});
}

TEST_F(Protocol, UnrecognisedByteIsShownAndCountedAsAFailedStep) {
    SimOptions options;
    options.prefixBefore[CMD_HEADER_ACK] = {0x41};
    ASSERT_TRUE(Begin(CTestImages::Pattern(100), options));
    ASSERT_TRUE(WaitIdle());
    const auto acks = owner.Texts(IDC_ACK);
    auto at = std::find(acks.begin(), acks.end(), "0x61");
    ASSERT_NE(at, acks.end());
    ASSERT_NE(at + 1, acks.end());
    EXPECT_EQ(*(at + 1), "0xe4");
    EXPECT_TRUE(Contains(owner.Texts(IDC_RETRY), "1"));
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"Download end successfully."});
}

// A code out of turn: the receiver replaces one of its replies; the host must follow it.
struct OutOfTurnCase {
    const char* name;
    SimLogEntry::Kind afterKind;  // the host event whose reply is replaced
    std::uint8_t afterCode;       // for a code event
    std::uint8_t sent;            // what the receiver sends instead
    const char* waitingText;      // the waiting state the host is in
    const char* nextText;         // the status the host shows next
};

class OutOfTurn : public Protocol, public ::testing::WithParamInterface<OutOfTurnCase> {};

TEST_P(OutOfTurn, HostFollowsTheRecognisedMove) {
    const OutOfTurnCase& c = GetParam();
    SimOptions options;
    auto replaced = std::make_shared<bool>(false);  // the hook may outlive this body
    options.hook = [replaced,
                    c](const SimHostEvent& e) -> std::optional<std::vector<std::uint8_t>> {
        if (*replaced || e.kind != c.afterKind) return std::nullopt;
        if (e.kind == SimLogEntry::Code && e.code != c.afterCode) return std::nullopt;
        *replaced = true;
        return std::vector<std::uint8_t>{c.sent};
    };
    ASSERT_TRUE(Begin(CTestImages::Pattern(3000), options));
    ASSERT_TRUE(owner.WaitForText(
        IDC_ACK,
        [&](const std::string& t) {
            char expect[8];
            std::snprintf(expect, sizeof expect, "0x%02x", c.sent | 0x20);
            return t == expect;
        },
        5s));
    ASSERT_TRUE(owner.WaitForText(
        IDC_LAST_STATUS, [&](const std::string& t) { return t == c.nextText; }, 5s));
    engine.Stop();
    const auto status = owner.Texts(IDC_LAST_STATUS);
    // The status right after the first pass of the waiting state that received the code.
    auto wait = std::find(status.rbegin(), status.rend(), std::string(c.waitingText));
    ASSERT_NE(wait, status.rend());
    auto it = std::find(status.begin(), status.end(), std::string(c.nextText));
    ASSERT_NE(it, status.end());
    ASSERT_NE(it, status.begin());
    EXPECT_EQ(*(it - 1), c.waitingText) << "the move must come straight from the waiting state";
}

INSTANTIATE_TEST_SUITE_P(
    Codes, OutOfTurn,
    ::testing::Values(
        OutOfTurnCase{"DataRequestInConnectWait", SimLogEntry::Code, CMD_CONNECT_REQ, CMD_DATA_REQ,
                      "Waiting connect request ack", "Sendig data packet"},
        OutOfTurnCase{"DataRequestInHeaderAckWait", SimLogEntry::Header, 0, CMD_DATA_REQ,
                      "Waiting header ACK", "Sendig data packet"},
        OutOfTurnCase{"HeaderNackInDataAckWait", SimLogEntry::Packet, 0, CMD_HEADER_NACK,
                      "Waiting data ACK", "Sending header transfer NACK"},
        OutOfTurnCase{"TerminateInDataRequestWait", SimLogEntry::Code, CMD_HEADER_TRANSFER_ACK,
                      CMD_TERMINATE_REQ, "Waiting data request", "Sending success terminate ACK"},
        OutOfTurnCase{"FailTerminateInDataAckWait", SimLogEntry::Packet, 0, CMD_TERMINATE_FAIL_REQ,
                      "Waiting data ACK", "Sending fail terminate ACK"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Protocol, RepeatedConnectAckKeepsTheHeaderWaitAsASuccess) {
    SimOptions options;
    auto replaced = std::make_shared<bool>(false);  // the hook may outlive this body
    options.hook = [replaced](const SimHostEvent& e) -> std::optional<std::vector<std::uint8_t>> {
        if (*replaced || e.kind != SimLogEntry::Code || e.code != CMD_CONNECT_RE_ACK)
            return std::nullopt;
        *replaced = true;
        return std::vector<std::uint8_t>{CMD_CONNECT_ACK};
    };
    ASSERT_TRUE(Begin(CTestImages::Pattern(100), options));
    ASSERT_TRUE(owner.WaitForText(
        IDC_RETRY, [](const std::string& t) { return t == "2"; }, 5s));
    engine.Stop();
    const auto status = owner.Texts(IDC_LAST_STATUS);
    const auto retry = owner.Texts(IDC_RETRY);
    auto reAck = std::find(status.begin(), status.end(), "Sending connect request re ack");
    ASSERT_NE(reAck, status.end());
    const size_t k = static_cast<size_t>(reAck - status.begin());
    ASSERT_GT(retry.size(), k + 2);
    EXPECT_EQ(status[k + 1], "Waiting header request");
    EXPECT_EQ(status[k + 2], "Waiting header request");
    EXPECT_EQ(retry[k + 1], "0") << "the repeated 0xE2 counts as a success";
    EXPECT_EQ(retry[k + 2], "1");
    EXPECT_EQ(owner.Texts(IDC_ACK), (std::vector<std::string>{"0xe2", "0xe2"}));
}

TEST_F(Protocol, HeaderRequestIsNotRecognisedInTheConnectWait) {
    SimOptions options;
    auto replaced = std::make_shared<bool>(false);  // the hook may outlive this body
    options.hook = [replaced](const SimHostEvent& e) -> std::optional<std::vector<std::uint8_t>> {
        if (*replaced || e.kind != SimLogEntry::Code || e.code != CMD_CONNECT_REQ)
            return std::nullopt;
        *replaced = true;
        return std::vector<std::uint8_t>{CMD_HEADER_REQ};
    };
    ASSERT_TRUE(Begin(CTestImages::Pattern(100), options));
    ASSERT_TRUE(owner.WaitForText(
        IDC_RETRY, [](const std::string& t) { return t == "1"; }, 5s));
    int seen = 0;  // the predicate runs under the owner's lock: count, do not call back
    ASSERT_TRUE(owner.WaitForText(
        IDC_LAST_STATUS, [&](const std::string&) { return ++seen >= 3; }, 5s));
    engine.Stop();
    const auto status = owner.Texts(IDC_LAST_STATUS);
    EXPECT_EQ(status[0], "Sending connect request");
    EXPECT_EQ(status[1], "Waiting connect request ack");
    EXPECT_EQ(status[2], "Sending connect request") << "0xE3 sends the host back to calling";
    EXPECT_EQ(owner.Texts(IDC_ACK).front(), "0xe3");
    EXPECT_EQ(owner.Texts(IDC_RETRY)[1], "1");
}

TEST_F(Protocol, DataNackBeforeAnyPacketLeavesTheIndexAtZero) {
    SimOptions options;
    options.hook = [](const SimHostEvent& e) -> std::optional<std::vector<std::uint8_t>> {
        if (e.kind == SimLogEntry::Header) return std::vector<std::uint8_t>{CMD_DATA_NACK};
        if (e.kind == SimLogEntry::Code && e.code == CMD_DATA_TRANSFER_ACK)
            return std::vector<std::uint8_t>{};  // then silence: the host waits for a request
        return std::nullopt;
    };
    ASSERT_TRUE(Begin(CTestImages::Pattern(3000), options));
    ASSERT_TRUE(owner.WaitForText(
        IDC_LAST_STATUS, [](const std::string& t) { return t == "Waiting data request"; }, 5s));
    engine.Stop();
    EXPECT_EQ(engine.PacketIndex(), 0) << "nothing to step back to: the index must not go below 0";
    const auto status = owner.Texts(IDC_LAST_STATUS);
    EXPECT_TRUE(Contains(status, "Sending data transfer NACK"));
    EXPECT_TRUE(owner.Texts(IDC_PACKETS).empty());
}

TEST_F(Protocol, SilentReceiverKeepsTheHostCallingWithoutRetryLimit) {
    SimOptions options;
    options.bNeverAnswer = true;
    ASSERT_TRUE(Begin(CTestImages::Pattern(100), options));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(engine.Stop(), 1);
    const auto status = owner.Texts(IDC_LAST_STATUS);
    ASSERT_GE(status.size(), 6u);
    for (size_t i = 0; i < status.size(); ++i)
        EXPECT_EQ(status[i],
                  i % 2 == 0 ? "Sending connect request" : "Waiting connect request ack");
    const auto retry = owner.Texts(IDC_RETRY);
    for (size_t i = 0; i < retry.size(); ++i) EXPECT_EQ(retry[i], i % 2 == 0 ? "0" : "1");
    EXPECT_TRUE(owner.Boxes().empty());
    const auto events = owner.Events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const OwnerEvent& e) { return e.kind == OwnerEvent::ClockStart; }),
              0)
        << "the clock starts only once the connection is confirmed";
}

TEST_F(Protocol, RetryLimitThrough1501UnrecognisedBytes) {
    SimOptions options;
    options.prefixBefore[CMD_DATA_ACK] = std::vector<std::uint8_t>(1501, 0x41);
    options.nSilentAfter = 1;
    ASSERT_TRUE(Begin(CTestImages::Pattern(2045), options));
    ASSERT_TRUE(WaitIdle(60s));
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"IRD No response: Retry download."});
    EXPECT_EQ(owner.LastText(IDC_RETRY), "1501");
    EXPECT_EQ(engine.Retry(), 0u);
    EXPECT_FALSE(engine.HoldsImage());
}

TEST_F(Protocol, CancelWritesTerminateAckAndReportsCancelled) {
    SimOptions options;
    options.nBaud = 115200;  // slow enough to be caught mid-transfer
    TapRecord tap;
    ASSERT_TRUE(
        Begin(CTestImages::Pattern(20 * 1021), options, MAGIC_IRD_UPGRADE, tap.Tap(engine)));
    ASSERT_TRUE(owner.WaitForText(
        IDC_PACKETS, [](const std::string& t) { return t == "2"; }, 10s));
    EXPECT_EQ(engine.Cancel(), 1);
    EXPECT_TRUE(engine.IsIdle());
    EXPECT_EQ(sim.WaitFinished(5s), SimOutcome::CancelledByHost);
    // The terminate byte went out from this thread, with the worker at rest, as the last one.
    {
        std::lock_guard<std::mutex> lock(tap.mutex);
        ASSERT_FALSE(tap.tokens.empty());
        EXPECT_EQ(tap.tokens.back(), "hED");
        EXPECT_EQ(tap.threads.back(), std::this_thread::get_id());
    }
    // What the host wrote is what the receiver got; a reply still on its way was never read.
    const auto hostTokens = [](const std::string& transcript) {
        std::string out;
        for (size_t at = 0; at < transcript.size();) {
            size_t end = transcript.find(' ', at);
            if (end == std::string::npos) end = transcript.size();
            if (transcript[at] == 'h') out += transcript.substr(at, end - at) + " ";
            at = end + 1;
        }
        return out;
    };
    EXPECT_EQ(hostTokens(tap.Transcript()), hostTokens(sim.Transcript()));
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"Download cancelled."});
    EXPECT_EQ(owner.LastText(IDC_LAST_STATUS), "Download cancelled.");
    EXPECT_FALSE(engine.HoldsImage());
}

TEST_F(Protocol, StopSendsNothingAndReportsNothing) {
    SimOptions options;
    options.nBaud = 115200;
    ASSERT_TRUE(Begin(CTestImages::Pattern(20 * 1021), options));
    ASSERT_TRUE(owner.WaitForText(
        IDC_PACKETS, [](const std::string& t) { return t == "1"; }, 10s));
    EXPECT_EQ(engine.Stop(), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sim.Transcript().find("hED"), std::string::npos);
    EXPECT_TRUE(owner.Boxes().empty());
}

TEST_F(Protocol, SecondTransferStartsAfreshOnTheSamePort) {
    SimOptions options;
    options.bOnce = false;
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1);
    owner.strPort = sim.SlavePath();
    ASSERT_EQ(engine.Init(&owner, sim.SlavePath().c_str()), 1);
    for (int n = 1; n <= 2; ++n) {
        const auto data = CTestImages::Pattern(1500 * n, n);
        owner.strFilePath = images.WriteImage("image" + std::to_string(n) + ".auc", data);
        ASSERT_EQ(engine.StartTransfer(), 1);
        ASSERT_TRUE(owner.WaitForFinishes(n, TRANSFER_TIMEOUT));
        ASSERT_EQ(sim.WaitFinished(5s, n), SimOutcome::Success);
        auto result = sim.Result(n);
        ASSERT_TRUE(result.has_value());
        auto expected = CTestImages::Header(MAGIC_IRD_UPGRADE, 1500 * n);
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_EQ(result->image, expected);
        for (int i = 0; i < 1000 && !engine.IsIdle(); ++i) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(owner.Boxes(), (std::vector<std::string>{"Download end successfully.",
                                                       "Download end successfully."}));
}

}  // namespace

// A receiver still inside the session of a transfer the host gave up on says its last code
// again as the host calls for the next transfer. The host follows that code, as it must from
// any waiting state, and the receiver takes the new image's packets into the old session,
// behind the old header, every frame passing its checks. The host never had this transfer's
// header acknowledged, so it must not call the transfer a success.
TEST(StaleSession, DataAcksWithoutThisTransfersHeaderAreNoSuccess) {
    struct Script {
        std::mutex mutex;
        int nStep = 0;  // 0: first transfer, 1: receiver holding its reply, 2: stale code said
    };
    auto script = std::make_shared<Script>();
    SimOptions options;
    options.hook = [script](const SimHostEvent& e) -> std::optional<std::vector<std::uint8_t>> {
        std::lock_guard lock(script->mutex);
        if (script->nStep == 0 && e.kind == SimLogEntry::Code && e.code == CMD_DATA_TRANSFER_ACK &&
            e.nPacketsAccepted == 1) {
            script->nStep = 1;
            return std::vector<std::uint8_t>{};  // the data request for packet 1 is not said
        }
        if (script->nStep == 1 && e.kind == SimLogEntry::Code && e.code == CMD_CONNECT_REQ) {
            script->nStep = 2;
            return std::vector<std::uint8_t>{CMD_DATA_ACK};  // packet 0's acknowledgement again
        }
        return std::nullopt;
    };
    CIrdSimulator sim;
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1);
    CRecordingOwner owner;
    CTestImages images;
    CDownloader engine;
    owner.strPort = sim.SlavePath();
    ASSERT_EQ(engine.Init(&owner, sim.SlavePath().c_str()), 1);

    // The first image: three packets, the final one of 500 bytes.
    const auto first = CTestImages::Pattern(2 * 1021 + 500, 1);
    owner.strFilePath = images.WriteImage("first.auc", first);
    ASSERT_EQ(engine.StartTransfer(), 1);
    for (int i = 0; i < 5000; ++i) {
        {
            std::lock_guard lock(script->mutex);
            if (script->nStep == 1) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    {
        std::lock_guard lock(script->mutex);
        ASSERT_EQ(script->nStep, 1) << sim.Transcript();
    }
    EXPECT_EQ(engine.Stop(), 1);
    ASSERT_TRUE(engine.WaitIdle(5s));

    // The second: two packets, the final one of 300 bytes, so that it ends where the first
    // session's image ends and its final packet passes the receiver's fill check there.
    const auto second = CTestImages::Pattern(1021 + 300, 2);
    owner.strFilePath = images.WriteImage("second.auc", second);
    ASSERT_EQ(engine.StartTransfer(), 1);
    ASSERT_EQ(sim.WaitFinished(TRANSFER_TIMEOUT, 1), SimOutcome::Success) << sim.Transcript();
    // The first transfer's Stop stopped the clock already: wait for this one's end itself.
    ASSERT_TRUE(engine.WaitIdle(TRANSFER_TIMEOUT)) << sim.Transcript();

    // The receiver's session 1 took the second image's packets 0 and 1 as its packets 1 and 2,
    // with no header between (the receiver's log names packets by its own index).
    EXPECT_NE(
        sim.Transcript().find("rE8 hEA hE1 rE8 hEA rE7 hPKT1 rE8 hEA rE7 hPKT2 rE8 hEA rEB hED"),
        std::string::npos)
        << sim.Transcript();
    const auto result = sim.Result(1);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->bVerified) << result->strVerify;
    auto expected =
        CTestImages::Header(MAGIC_IRD_UPGRADE, static_cast<std::uint32_t>(second.size()));
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_NE(result->image, expected);

    EXPECT_EQ(engine.LastResult().outcome, TransferOutcome::Incomplete);
    // Every acknowledgement is counted; only the verdict needs this transfer's header.
    EXPECT_EQ(engine.LastResult().nPacketsAcked, 2u);
    EXPECT_EQ(owner.Boxes(),
              std::vector<std::string>{"Download ended by the receiver before the image was "
                                       "complete (2 of 2 packets, without this image's "
                                       "header)."});
}
