// A receiver out of step with the host: the bounds that end what would otherwise loop for ever
// (the same packet refused again and again, codes that never acknowledge anything new), the
// data request that is not followed while a packet is unanswered, and the end a receiver's
// fail request gives even when the host is stopped before it answers it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "sim_transfer.h"
#include "transfer/control_ids.h"
#include "transfer/messages.h"

using namespace std::chrono_literals;

namespace {

using Reply = std::optional<std::vector<std::uint8_t>>;

class OutOfStep : public ::testing::Test, public CSimTransfer<> {
protected:
    int Count(const std::string& token) const {
        const std::string t = " " + sim.Transcript() + " ";
        int n = 0;
        for (size_t at = t.find(" " + token + " "); at != std::string::npos;
             at = t.find(" " + token + " ", at + 1))
            ++n;
        return n;
    }
};

TEST_F(OutOfStep, SamePacketRefusedSixteenTimesInARowEndsInFail) {
    SimOptions options;
    // Packet 2 is refused every time: the receiver waits for another one in its place.
    options.hook = [](const SimHostEvent& e) -> Reply {
        if (e.kind == SimLogEntry::Packet && e.nIndex == 2)
            return std::vector<std::uint8_t>{CMD_DATA_NACK};
        return std::nullopt;
    };
    ASSERT_TRUE(Begin(5 * 1021, options));
    ASSERT_TRUE(engine.WaitIdle(20s)) << "refused for ever: " << sim.Transcript(true);
    const TransferResult r = engine.LastResult();
    EXPECT_EQ(r.outcome, TransferOutcome::Fail);
    EXPECT_EQ(r.strMessage, MSG_FAIL);
    EXPECT_EQ(r.strDetail, "the receiver refused packet 2 16 times in a row");
    EXPECT_EQ(r.nPacketsAcked, 2u);
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"Download Fail."});
    EXPECT_EQ(owner.LastText(IDC_LAST_STATUS), "Download Fail.");
    EXPECT_EQ(Count("hPKT2"), 16);
    // The host ends without a byte of its own: the sixteenth refusal is left unanswered.
    EXPECT_EQ(sim.Transcript(true).substr(sim.Transcript(true).size() - 9), "hPKT2 rE9");
}

TEST_F(OutOfStep, RefusalsOfDifferentPacketsDoNotAddUp) {
    SimOptions options;
    // Every packet refused ten times before it is taken: 50 refusals, never 16 of one in a row.
    auto refused = std::make_shared<std::map<std::uint32_t, int>>();
    options.hook = [refused](const SimHostEvent& e) -> Reply {
        if (e.kind == SimLogEntry::Packet && ++(*refused)[e.nIndex] <= 10)
            return std::vector<std::uint8_t>{CMD_DATA_NACK};
        return std::nullopt;
    };
    ASSERT_TRUE(Begin(4 * 1021 + 10, options));
    ASSERT_TRUE(engine.WaitIdle(20s));
    EXPECT_EQ(engine.LastResult().outcome, TransferOutcome::Success);
    EXPECT_EQ(Count("rE9"), 50);
}

TEST_F(OutOfStep, DataRequestWhilePacketUnansweredCountsAsUnrecognised) {
    SimOptions options;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Packet 0 is answered with a data request, then the receiver says nothing more.
    options.hook = [done](const SimHostEvent& e) -> Reply {
        if (e.kind == SimLogEntry::Packet && !done->exchange(true))
            return std::vector<std::uint8_t>{CMD_DATA_REQ};
        if (e.kind == SimLogEntry::Packet) return std::vector<std::uint8_t>{};
        return std::nullopt;
    };
    ASSERT_TRUE(Begin(3000, options));
    ASSERT_TRUE(owner.WaitForText(IDC_RETRY, [](const std::string& t) { return t == "3"; }, 10s));
    engine.Stop();
    const auto status = owner.Texts(IDC_LAST_STATUS);
    const auto retry = owner.Texts(IDC_RETRY);
    EXPECT_EQ(std::count(status.begin(), status.end(), "Sendig data packet"), 1)
        << "the data request was followed";
    auto wait = std::find(status.begin(), status.end(), "Waiting data ACK");
    ASSERT_NE(wait, status.end());
    const size_t k = static_cast<size_t>(wait - status.begin());
    ASSERT_GT(status.size(), k + 1);
    EXPECT_EQ(status[k + 1], "Waiting data ACK");
    EXPECT_EQ(retry[k], "1") << "a failed step, as an unrecognised byte is";
    EXPECT_EQ(owner.LastText(IDC_ACK), "0xe7");
    EXPECT_EQ(Count("hPKT0"), 1);
    EXPECT_EQ(Count("hPKT1"), 0);
}

TEST_F(OutOfStep, CodesWithoutProgressEndInFailAtTheBound) {
    SimOptions options;
    options.nFloodCode = CMD_CONNECT_ACK;  // each keeps the header wait going, as a success
    TransferBounds bounds;
    bounds.progress = 2s;
    ASSERT_TRUE(Begin(3000, options, bounds));
    ASSERT_TRUE(engine.WaitIdle(20s)) << "looped for ever";
    const TransferResult r = engine.LastResult();
    EXPECT_EQ(r.outcome, TransferOutcome::Fail);
    EXPECT_EQ(r.strDetail,
              "the receiver kept sending codes, but no header or packet was newly acknowledged "
              "for 2 s");
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"Download Fail."});
    const auto retry = owner.Texts(IDC_RETRY);
    EXPECT_TRUE(std::all_of(retry.begin(), retry.end(), [](const std::string& t) {
        return t == "0" || t == "1";
    })) << "every step succeeded: the retry limit could never end it";
    EXPECT_EQ(owner.Texts(IDC_LAST_STATUS).end()[-2], "Waiting header request");
}

TEST_F(OutOfStep, ConnectPhaseKeepsCallingWhateverTheReceiverSays) {
    SimOptions options;
    options.bNeverAnswer = true;
    // Noise answers every call: bytes, but no answer to the connect request.
    options.hook = [](const SimHostEvent& e) -> Reply {
        if (e.kind == SimLogEntry::Code && e.code == CMD_CONNECT_REQ)
            return std::vector<std::uint8_t>{0x41};
        return std::nullopt;
    };
    TransferBounds bounds;
    bounds.progress = 200ms;
    ASSERT_TRUE(Begin(3000, options, bounds));
    ASSERT_FALSE(engine.WaitIdle(1s)) << "the connect phase calls until answered";
    EXPECT_EQ(engine.Stop(), 1);
    EXPECT_TRUE(owner.Boxes().empty());
    EXPECT_EQ(engine.LastResult().outcome, TransferOutcome::Stopped);
    const auto acks = owner.Texts(IDC_ACK);
    EXPECT_NE(std::find(acks.begin(), acks.end(), "0x61"), acks.end()) << "the noise was heard";
}

TEST_F(OutOfStep, SavingWaitIsExemptFromTheProgressBound) {
    SimOptions options;
    options.nSaveDelayMs = 1200;
    // A noise byte before the terminate request: the receiver speaks after its saving.
    options.prefixBefore[CMD_TERMINATE_REQ] = {0x41};
    TransferBounds bounds;
    bounds.progress = 300ms;
    ASSERT_TRUE(Begin(3000, options, bounds));
    ASSERT_TRUE(engine.WaitIdle(20s));
    EXPECT_EQ(engine.LastResult().outcome, TransferOutcome::Success);
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"Download end successfully."});
}

// An owner that holds the worker inside the status update of the saving wait (just before it
// reads the receiver's reply) until the other thread has asked the worker to rest.
class CHoldingOwner : public CRecordingOwner {
public:
    void SetDlgItemText(int nId, const char* text) override {
        CRecordingOwner::SetDlgItemText(nId, text);
        if (nId != IDC_LAST_STATUS || std::string(text) != "Waiting terminate request") return;
        std::unique_lock lock(m_mutex);
        if (m_bHeld) return;
        m_bHeld = true;
        m_cv.notify_all();
        m_cv.wait_for(lock, 10s, [this] { return m_bRestAsked; });
    }
    void ServePendingCalls() override {
        CRecordingOwner::ServePendingCalls();
        std::lock_guard lock(m_mutex);
        m_bRestAsked = true;
        m_cv.notify_all();
    }
    bool WaitHeld(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [this] { return m_bHeld; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bHeld = false;
    bool m_bRestAsked = false;
};

class FailRequest : public ::testing::Test, public CSimTransfer<CHoldingOwner> {};

TEST_F(FailRequest, StopBeforeItIsAnsweredStillReportsFail) {
    SimOptions options;
    options.bFailTerminate = true;  // said at once after the final packet's answer
    ASSERT_TRUE(Begin(1500, options));
    ASSERT_TRUE(owner.WaitHeld(10s));
    // The fail request is on the line by now; the worker reads it once the rest is asked, and
    // rests before it answers.
    for (int i = 0; i < 1000 && sim.Transcript().find("rEC") == std::string::npos; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(engine.Stop(), 1);
    EXPECT_EQ(sim.Transcript().find("hED"), std::string::npos) << "stopped before the answer";
    EXPECT_EQ(engine.LastResult().outcome, TransferOutcome::Fail);
    EXPECT_EQ(owner.Boxes(), std::vector<std::string>{"Download Fail."});
    EXPECT_EQ(owner.LastText(IDC_LAST_STATUS), "Download Fail.");
}

}  // namespace
