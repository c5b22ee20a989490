#include "session_owner.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "session_sink.h"
#include "transfer/control_ids.h"
#include "transfer/downloader.h"
#include "transfer/image_checks.h"
#include "transfer/image_file.h"

CSessionOwner::CSessionOwner(int nIndex, std::string strPort, std::string strFile,
                             ISessionSink& sink)
    : m_nIndex(nIndex),
      m_strPort(std::move(strPort)),
      m_strFile(std::move(strFile)),
      m_sink(sink) {}

void CSessionOwner::Emit(TransferEvent event) {
    event.nMicros = m_sink.Micros();
    m_sink.Report(m_nIndex, std::move(event));
}

void CSessionOwner::SetDlgItemText(int nId, const char* text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (nId) {
        case IDC_LAST_STATUS: {
            if (m_bHoldEngineWords) return;
            m_bStarted = true;
            if (m_strStatus == text) return;  // the same step again: said already
            m_strStatus = text;
            TransferEvent event;
            event.nKind = TransferEvent::EVENT_STATUS;
            event.strText = m_strStatus;
            event.bNew = m_reported.insert(m_strStatus).second;
            Emit(std::move(event));
            break;
        }
        case IDC_RETRY: {
            // 0: the step succeeded. Silence while calling is the normal wait for a receiver
            // that is not on yet.
            const std::uint32_t nRetry = m_pEngine != nullptr ? m_pEngine->Retry() : 0;
            // A pass ended; the front end sleeps until something is due, and a line that
            // hung up is news for it.
            if (m_pEngine != nullptr && m_pEngine->LinkHungUp() && !m_bHangUpTold.exchange(true))
                m_sink.LineEnded(m_nIndex);
            if (nRetry == 0 || !m_bAnswered) return;
            TransferEvent event;
            event.nKind = TransferEvent::EVENT_RETRY;
            event.nRetry = nRetry;
            Emit(std::move(event));
            break;
        }
        case IDC_EXPECTED: {
            TransferEvent event;
            event.nKind = TransferEvent::EVENT_TOTALS;
            if (m_pEngine != nullptr) {
                event.nTotalBytes = m_pEngine->DataSize();
                event.nPackets = m_pEngine->LastPacket() + 1;
            }
            event.strText = text;
            Emit(std::move(event));
            break;
        }
        default:
            break;  // the bytes on the line come from the link's tap
    }
}

std::string CSessionOwner::GetFilePath() {
    return m_strFile;
}

int CSessionOwner::ChooseFile() {
    // A session has no chooser: say why the named file could not be opened.
    std::string reason;
    if (m_strFile.empty()) {
        reason = "no image file was named";
    } else {
        CImageFile probe;
        reason = probe.Open(m_strFile) ? "the file was busy a moment ago"
                                       : OpenRefusalReason(m_strFile, probe.LastErrno());
    }
    MessageBox(MSG_OPEN_ERROR, reason.c_str());
    return 0;
}

void CSessionOwner::SetProgressRange(int) {
    // The totals come with the expected time, from the engine itself.
}

void CSessionOwner::SetProgressPos(int) {
    // The packets written come from the link's tap.
}

std::string CSessionOwner::GetSelectedPort() {
    return m_strPort;
}

int CSessionOwner::StartElapsedClock() {
    std::lock_guard<std::mutex> lock(m_mutex);
    TransferEvent event;
    event.nKind = TransferEvent::EVENT_CLOCK;
    Emit(std::move(event));
    return 1;
}

void CSessionOwner::KillElapsedTimer() {
    m_bEnded = true;
    m_sink.LineEnded(m_nIndex);
}

void CSessionOwner::MessageBox(const char* text, const char* detail) {
    // Before the worker ran a step every message refuses the run (the image, the port, the
    // worker); afterwards it tells how the transfer went.
    if (m_bHoldEngineWords) return;
    Note(text, detail != nullptr ? detail : "", !m_bStarted);
}

void CSessionOwner::Note(const std::string& text, const std::string& detail, bool bRefusal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    TransferEvent event;
    event.nKind = TransferEvent::EVENT_MESSAGE;
    event.strText = text;
    event.strDetail = detail;
    event.bRefusal = bRefusal;
    Emit(std::move(event));
}
