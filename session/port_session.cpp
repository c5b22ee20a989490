#include "port_session.h"

#include <cstdio>
#include <utility>

#include "exit_status.h"
#include "line_decoder.h"
#include "port_advice.h"
#include "session_owner.h"
#include "session_sink.h"
#include "session_timings.h"
#include "transfer/code_names.h"
#include "transfer/downloader.h"
#include "transfer/messages.h"
#include "transfer/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

std::string TimeRanOutMessage(double seconds) {
    return "The run's time ran out (--timeout " + Seconds(seconds) +
           " s) during the transfer: the receiver was told to stop.";
}

CPortSession::CPortSession(int nIndex, std::string strPort, std::string strFile, ISessionSink& sink,
                           Limits limits)
    : m_nIndex(nIndex),
      m_strPort(std::move(strPort)),
      m_strFile(std::move(strFile)),
      m_sink(sink),
      m_limits(limits) {}

CPortSession::~CPortSession() = default;

bool CPortSession::PortOpen() const {
    return m_pEngine->Port().State() == CComPort::HandleState::Open;
}

bool CPortSession::Answered() const {
    return m_pOwner != nullptr && m_pOwner->Answered();
}

int CPortSession::Open(const std::string& strDigest) {
    TransferEvent start;
    start.nKind = TransferEvent::EVENT_START;
    start.strText = m_strFile;
    start.strDetail = strDigest;
    m_sink.Report(m_nIndex, std::move(start));
    m_pOwner = std::make_unique<CSessionOwner>(m_nIndex, m_strPort, m_strFile, m_sink);
    m_pEngine = std::make_unique<CDownloader>();
    m_pOwner->SetEngine(m_pEngine.get());
    // From its first open to its start a line is the front end's too (its last word then
    // still releases it); the hold keeps that from meeting a descriptor in change.
    std::lock_guard<std::timed_mutex> hold(m_sink.LineLock(m_nIndex));
    const int bInit = m_pEngine->Init(m_pOwner.get(), m_strPort.c_str());
    if (bInit && PortOpen()) m_sink.LineOpened(m_nIndex, m_pEngine->Port().NativeHandle());
    if (!bInit) {
        m_nStatus = EXIT_INTERNAL;
    } else if (!PortOpen()) {
        // A dead line is never called.
        m_end.bSet = true;
        m_end.outcome = TransferOutcome::PortNotOpen;
        m_end.strText = m_strPort + CComPort::OPEN_ERROR_SUFFIX;
        m_nStatus = EXIT_PORT_UNUSABLE;
        AdvisePort();
    } else {
        TapLine();
    }
    return m_nStatus < 0 ? 1 : 0;
}

int CPortSession::Start(std::shared_ptr<const CLoadedImage> image) {
    if (m_nStatus >= 0 || m_pEngine == nullptr) return 0;
    std::lock_guard<std::timed_mutex> hold(m_sink.LineLock(m_nIndex));
    if (!(image ? m_pEngine->StartTransfer(std::move(image)) : m_pEngine->StartTransfer())) {
        m_sink.LineReleased(m_nIndex);  // no transfer: nothing to end on this line
        if (m_pEngine->LastResult().outcome == TransferOutcome::PortNotOpen) AdvisePort();
        m_nStatus = ExitStatusFor(m_pEngine->LastResult().outcome);
        return 0;
    }
    m_bRunning = true;
    m_sink.LineOpened(m_nIndex, m_pEngine->Port().NativeHandle());  // the start opened it anew
    return 1;
}

CPortSession::Look CPortSession::Service(Clock::time_point since) {
    Look look;
    if (!m_bRunning) return look;
    if (m_pOwner->Ended()) {
        while (!m_pEngine->WaitIdle(IDLE_WAIT)) {
        }
        m_bRunning = false;
        Conclude();
        return look;
    }
    const auto elapsed = Clock::now() - since;
    if (m_limits.timeoutSeconds > 0 &&
        elapsed >= std::chrono::duration<double>(m_limits.timeoutSeconds)) {
        EndBySession(m_pOwner->Answered(),
                     "no transfer within " + Seconds(m_limits.timeoutSeconds) + " s",
                     TimeRanOutMessage(m_limits.timeoutSeconds));
        Conclude();
        return look;
    }
    if (m_limits.waitSeconds > 0 && !m_pOwner->Answered() &&
        elapsed >= std::chrono::duration<double>(m_limits.waitSeconds)) {
        // Nobody answered the calls: stop calling, without a byte to a receiver that is not
        // there.
        EndBySession(false, "no receiver answered within " + Seconds(m_limits.waitSeconds) + " s");
        Conclude();
        return look;
    }
    WatchLine();
    look.bRunning = true;
    // In seconds as a double: a limit of years must not overflow the clock's ticks.
    const double now = std::chrono::duration<double>(Clock::now() - since).count();
    const auto sooner = [&look](double seconds) {
        look.dueIn = look.dueIn < 0 ? seconds : std::min(look.dueIn, seconds);
    };
    if (m_limits.timeoutSeconds > 0) sooner(std::max(0.0, m_limits.timeoutSeconds - now));
    if (m_limits.waitSeconds > 0 && !m_pOwner->Answered())
        sooner(std::max(0.0, m_limits.waitSeconds - now));
    // A hung-up line's device node may go a moment after: looked for until it has.
    if (m_bHangUpSaid && !m_bVanished)
        sooner(std::chrono::duration<double>(NODE_WATCH_INTERVAL).count());
    return look;
}

void CPortSession::Cancel() {
    if (!m_bRunning) return;
    std::lock_guard<std::timed_mutex> hold(m_sink.LineLock(m_nIndex));
    m_pEngine->Cancel();
}

// The transfer is over: its last byte (a terminate acknowledgement, a cancel's) leaves before
// any closing purge, and the outcome goes out with the port's own end time.
void CPortSession::Conclude() {
    if (m_bConcluded || m_pEngine == nullptr) return;
    m_bConcluded = true;
    m_bRunning = false;
    if (PortOpen()) m_pEngine->DrainLink();
    m_sink.LineReleased(m_nIndex);
    const TransferResult result = m_pEngine->LastResult();
    if (result.bHungUp) SayHangUp();
    TransferEvent outcome;
    outcome.nKind = TransferEvent::EVENT_OUTCOME;
    TransferOutcome kind = m_end.bSet ? m_end.outcome : result.outcome;
    outcome.strText = m_end.bSet ? m_end.strText : result.strMessage;
    // A start refused without a word of the engine's is still a refused image, never a
    // missing worker (that one the engine names itself).
    if (kind == TransferOutcome::None && m_nStatus >= 0) kind = TransferOutcome::ImageRefused;
    outcome.nExitStatus = ExitStatusFor(kind);
    outcome.strWord = OutcomeWord(kind);
    outcome.bComplete = kind == TransferOutcome::Success;
    outcome.nPacketsAcked = result.nPacketsAcked;
    outcome.nPackets = result.nPacketCount;
    m_outcome = kind;
    m_nStatus = outcome.nExitStatus;
    m_sink.Report(m_nIndex, std::move(outcome));
}

void CPortSession::Release() {
    m_pEngine.reset();
}

// The session ends a transfer itself; with bTellReceiver the receiver hears the terminate byte
// (it was answering), otherwise the line stays quiet. Either way one message says what
// happened: told is the receiver that answered, so "No response" would be untrue for it.
void CPortSession::EndBySession(bool bTellReceiver, const std::string& detail,
                                const std::string& told) {
    m_pOwner->HoldEngineWords();
    {
        std::lock_guard<std::timed_mutex> hold(m_sink.LineLock(m_nIndex));
        if (bTellReceiver) {
            m_pEngine->Cancel();
        } else {
            m_pEngine->Stop();
        }
    }
    m_end.bSet = true;
    m_end.outcome = TransferOutcome::NoResponse;
    if (bTellReceiver && !told.empty()) {
        m_end.strText = told;
        m_pOwner->Note(told, "");
    } else {
        m_end.strText = MSG_NO_RESPONSE;
        m_pOwner->Note(MSG_NO_RESPONSE, detail);
    }
    m_bRunning = false;
}

// Every byte on the port's line goes to the sink as the decoder names it. Set while the engine
// is idle; the tap then runs on its worker (and on the session's thread for a cancel's byte).
void CPortSession::TapLine() {
    const CDownloader* pEngine = m_pEngine.get();
    CSessionOwner* pOwner = m_pOwner.get();
    ISessionSink* pSink = &m_sink;
    const int nIndex = m_nIndex;
    m_pEngine->SetLinkTap([pEngine, pOwner, pSink, nIndex](CComPort::TapDirection direction,
                                                           const std::uint8_t* bytes,
                                                           unsigned count) {
        if (direction == CComPort::TapDirection::Sent && count == 1 &&
            bytes[0] == CMD_TERMINATE_ACK) {
            pSink->TerminateSent(nIndex);
        }
        CLineDecoder::Context context;
        context.nPacketIndex = static_cast<std::uint32_t>(pEngine->PacketIndex());
        context.nLastPacket = pEngine->LastPacket();
        context.nDataSize = pEngine->DataSize();
        for (TransferEvent& event : CLineDecoder::Decode(direction, bytes, count, context)) {
            if (event.nKind == TransferEvent::EVENT_RECEIVED &&
                IsReceiverCode(static_cast<std::uint8_t>(event.nCode))) {
                pOwner->NoteAnswered();
            }
            pSink->Report(nIndex, std::move(event));
        }
    });
}

// The link showed why the port would not open; say what the user can do about it.
void CPortSession::AdvisePort() {
    const std::string advice = CPortAdvice::Advise(m_strPort, m_pEngine->Port().LastOpenErrno());
    if (!advice.empty()) m_pOwner->Note(advice, "", true);
}

// The link saw the line hang up (the far end closed it, the adapter was unplugged); said once.
// The transfer goes on as the window's would: the retry limit, a deadline or a cancel end it.
void CPortSession::SayHangUp() {
    if (m_bHangUpSaid) return;
    m_bHangUpSaid = true;
    m_pOwner->Note(m_strPort + " hung up",
                   "the far end closed the line or the adapter was unplugged");
}

// Besides the engine's word on the line, whether its device node is still there: an unplugged
// adapter takes it along.
void CPortSession::WatchLine() {
    if (m_pEngine->LinkHungUp()) SayHangUp();
    if (m_bVanished) return;
    std::string detail;
    if (!CPortAdvice::Vanished(m_strPort, detail)) return;
    m_bVanished = true;
    m_pOwner->Note(m_strPort + " went away", detail);
}
