// One port session over a real pseudo-terminal, against the simulated receiver: what it tells
// its sink, how it ends a transfer itself, and what it leaves on the line.
#include "session/port_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "pty_pair.h"
#include "session/exit_status.h"
#include "session/session_sink.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/messages.h"
#include "transfer/protocol.h"

namespace {

using namespace std::chrono_literals;

// A sink that keeps everything it is told, and wakes the test's loop on an end as a front end's
// would be woken.
class CRecordingSink : public ISessionSink {
public:
    void Report(int nIndex, TransferEvent event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_EQ(nIndex, 0);
        if (event.nKind == TransferEvent::EVENT_PACKET) ++m_nPackets;
        m_events.push_back(std::move(event));
        m_cv.notify_all();
    }
    std::int64_t Micros() const override { return 1; }
    void LineOpened(int, std::intptr_t handle) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lineChanges.push_back(handle >= 0 ? "opened" : "opened-bad");
    }
    void LineReleased(int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lineChanges.push_back("released");
    }
    void LineEnded(int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bWoken = true;
        m_cv.notify_all();
    }
    void TerminateSent(int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nTerminates;
    }
    std::timed_mutex& LineLock(int) override { return m_lineLock; }

    // Sleeps as a front end would: until woken or the session's next look is due.
    void Wait(double dueIn) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto limit = dueIn < 0 ? 1s : std::chrono::duration<double>(dueIn);
        m_cv.wait_for(lock, limit, [this] { return m_bWoken; });
        m_bWoken = false;
    }
    bool WaitClock() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, 20s, [&] {
            for (const TransferEvent& e : m_events)
                if (e.nKind == TransferEvent::EVENT_CLOCK) return true;
            return false;
        });
    }
    bool WaitPackets(int nCount) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, 20s, [&] { return m_nPackets >= nCount; });
    }
    std::vector<TransferEvent> Events(TransferEvent::Kind kind) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<TransferEvent> found;
        for (const TransferEvent& e : m_events)
            if (e.nKind == kind) found.push_back(e);
        return found;
    }
    std::vector<std::string> LineChanges() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lineChanges;
    }
    int Terminates() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nTerminates;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<TransferEvent> m_events;
    std::vector<std::string> m_lineChanges;
    int m_nPackets = 0;
    int m_nTerminates = 0;
    bool m_bWoken = false;
    std::timed_mutex m_lineLock;
};

// Drives the session as a front end's loop does, until its transfer is over.
void RunToEnd(CPortSession& session, CRecordingSink& sink) {
    const auto since = std::chrono::steady_clock::now();
    for (int pass = 0; pass < 200; ++pass) {
        const CPortSession::Look look = session.Service(since);
        if (!look.bRunning) return;
        sink.Wait(look.dueIn);
    }
    ADD_FAILURE() << "the transfer did not end";
}

class PortSessionTest : public ::testing::Test {
protected:
    CTestImages images;
};

TEST_F(PortSessionTest, ATransferThatSucceedsIsReportedOnceAndReleasesItsLine) {
    CIrdSimulator sim;
    ASSERT_EQ(sim.Start(), 1);
    const auto data = CTestImages::Pattern(3000);
    const std::string file = images.WriteImage("ok.auc", data);
    CRecordingSink sink;
    CPortSession session(0, sim.SlavePath(), file, sink, {});
    ASSERT_EQ(session.Open("digest"), 1);
    ASSERT_EQ(session.Start(), 1);
    RunToEnd(session, sink);
    session.Conclude();  // a second conclusion reports nothing more

    const auto starts = sink.Events(TransferEvent::EVENT_START);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].strText, file);
    EXPECT_EQ(starts[0].strDetail, "digest");
    const auto outcomes = sink.Events(TransferEvent::EVENT_OUTCOME);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].strWord, "success");
    EXPECT_EQ(outcomes[0].nExitStatus, EXIT_TRANSFER_DONE);
    EXPECT_TRUE(outcomes[0].bComplete);
    EXPECT_EQ(outcomes[0].nPacketsAcked, 3u);
    EXPECT_EQ(session.Status(), EXIT_TRANSFER_DONE);
    EXPECT_EQ(session.Outcome(), TransferOutcome::Success);
    EXPECT_TRUE(session.Answered());
    // Opened by Init, opened anew by the start, released at the end.
    EXPECT_EQ(sink.LineChanges(), (std::vector<std::string>{"opened", "opened", "released"}));
    ASSERT_EQ(sim.WaitFinished(5s), SimOutcome::Success);
    EXPECT_TRUE(sim.Result()->bVerified);
    session.Release();
    EXPECT_EQ(session.Engine(), nullptr);
}

TEST_F(PortSessionTest, APortThatDoesNotOpenIsNeverCalled) {
    const std::string file = images.WriteImage("ok.auc", CTestImages::Pattern(100));
    CRecordingSink sink;
    CPortSession session(0, images.Dir() + "/no-such-port", file, sink, {});
    EXPECT_EQ(session.Open(""), 0);
    EXPECT_EQ(session.Start(), 0);
    EXPECT_FALSE(session.Service(std::chrono::steady_clock::now()).bRunning);
    session.Conclude();
    const auto outcomes = sink.Events(TransferEvent::EVENT_OUTCOME);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].strWord, "port_not_open");
    EXPECT_EQ(session.Status(), EXIT_PORT_UNUSABLE);
    EXPECT_EQ(sink.LineChanges(), std::vector<std::string>{"released"});
}

// A deadline the session keeps itself: nobody answered, so the line hears no terminate byte;
// somebody answered, so it does, once.
struct DeadlineCase {
    const char* name;
    bool bReceiver;  // a receiver that answers but is slow enough to outlast the limit
    CPortSession::Limits limits;
    int nTerminates;
    bool bToldToStop;  // the receiver answered: the outcome says its time ran out, not silence
};

void PrintTo(const DeadlineCase& c, std::ostream* os) {
    *os << c.name;
}

class PortSessionDeadlineTest : public PortSessionTest,
                                public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(PortSessionDeadlineTest, EndsTheTransferWithNoResponse) {
    const DeadlineCase& c = GetParam();
    CIrdSimulator sim;
    CPtyPair silent;
    std::string port = silent.SlavePath();
    if (c.bReceiver) {
        SimOptions options;
        options.nBaud = 115200;
        sim.SetOptions(options);
        ASSERT_EQ(sim.Start(), 1);
        port = sim.SlavePath();
    }
    // Long enough on a paced line to outlast the limit.
    const std::string file = images.WriteImage("big.auc", CTestImages::Pattern(200000));
    CRecordingSink sink;
    CPortSession session(0, port, file, sink, c.limits);
    ASSERT_EQ(session.Open(""), 1);
    ASSERT_EQ(session.Start(), 1);
    // The limit counts from here: an answered line is answered before it runs out.
    if (c.bReceiver) {
        ASSERT_TRUE(sink.WaitClock());
    }
    RunToEnd(session, sink);
    const auto outcomes = sink.Events(TransferEvent::EVENT_OUTCOME);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].strWord, "no_response");
    EXPECT_EQ(outcomes[0].strText,
              c.bToldToStop ? TimeRanOutMessage(c.limits.timeoutSeconds) : MSG_NO_RESPONSE);
    EXPECT_EQ(session.Status(), EXIT_NO_RESPONSE);
    EXPECT_EQ(sink.Terminates(), c.nTerminates);
    // One message says how it ended; the engine's "Download cancelled." does not contradict it.
    const auto messages = sink.Events(TransferEvent::EVENT_MESSAGE);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].strText, outcomes[0].strText);
    if (!c.bReceiver) {
        // Only connect requests crossed the line.
        for (unsigned char byte : silent.ReceiveAll()) EXPECT_EQ(byte, CMD_CONNECT_REQ);
    }
}

INSTANTIATE_TEST_SUITE_P(Deadlines, PortSessionDeadlineTest,
                         ::testing::Values(DeadlineCase{"WaitWithNobody", false, {0.3, 0}, 0, false},
                                           DeadlineCase{"TimeoutWithNobody", false, {0, 0.3}, 0,
                                                        false},
                                           DeadlineCase{"TimeoutAnswered", true, {0, 1.0}, 1,
                                                        true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(PortSessionTest, ACancelWritesTheTerminateByteOnce) {
    CIrdSimulator sim;
    SimOptions options;
    options.nBaud = 115200;
    sim.SetOptions(options);
    ASSERT_EQ(sim.Start(), 1);
    const std::string file = images.WriteImage("big.auc", CTestImages::Pattern(100000));
    CRecordingSink sink;
    CPortSession session(0, sim.SlavePath(), file, sink, {});
    ASSERT_EQ(session.Open(""), 1);
    ASSERT_EQ(session.Start(), 1);
    ASSERT_TRUE(sink.WaitPackets(2));
    session.Cancel();
    RunToEnd(session, sink);
    const auto outcomes = sink.Events(TransferEvent::EVENT_OUTCOME);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].strWord, "cancelled");
    EXPECT_EQ(session.Status(), EXIT_CANCELLED);
    EXPECT_EQ(sink.Terminates(), 1);
    ASSERT_EQ(sim.WaitFinished(5s), SimOutcome::CancelledByHost);
}

}  // namespace
