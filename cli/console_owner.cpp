#include "console_owner.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "console_reporter.h"
#include "console_wake.h"
#include "transfer/control_ids.h"
#include "transfer/downloader.h"
#include "transfer/image_checks.h"
#include "transfer/image_file.h"

CConsoleOwner::CConsoleOwner(int nIndex, std::string strPort, std::string strFile,
                             CConsoleReporter* pReporter, CConsoleWake* pWake)
    : m_nIndex(nIndex),
      m_strPort(std::move(strPort)),
      m_strFile(std::move(strFile)),
      m_pReporter(pReporter),
      m_pWake(pWake) {}

void CConsoleOwner::Emit(TransferEvent event) {
    event.nMicros = m_pReporter->Micros();
    m_pReporter->Report(m_nIndex, std::move(event));
}

void CConsoleOwner::SetDlgItemText(int nId, const char* text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (nId) {
        case IDC_LAST_STATUS: {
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

std::string CConsoleOwner::GetFilePath() {
    return m_strFile;
}

int CConsoleOwner::ChooseFile() {
    // No chooser on a terminal: say why the named file could not be opened.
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

void CConsoleOwner::SetProgressRange(int) {
    // The totals come with the expected time, from the engine itself.
}

void CConsoleOwner::SetProgressPos(int) {
    // The packets written come from the link's tap.
}

std::string CConsoleOwner::GetSelectedPort() {
    return m_strPort;
}

int CConsoleOwner::StartElapsedClock() {
    std::lock_guard<std::mutex> lock(m_mutex);
    TransferEvent event;
    event.nKind = TransferEvent::EVENT_CLOCK;
    Emit(std::move(event));
    return 1;
}

void CConsoleOwner::KillElapsedTimer() {
    m_bEnded = true;
    if (m_pWake != nullptr) m_pWake->NotifyEnd();
}

void CConsoleOwner::MessageBox(const char* text, const char* detail) {
    // Before the worker ran a step every message refuses the run (the image, the port, the
    // worker); afterwards it tells how the transfer went.
    Note(text, detail != nullptr ? detail : "", !m_bStarted);
}

void CConsoleOwner::Note(const std::string& text, const std::string& detail, bool bRefusal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    TransferEvent event;
    event.nKind = TransferEvent::EVENT_MESSAGE;
    event.strText = text;
    event.strDetail = detail;
    event.bRefusal = bRefusal;
    Emit(std::move(event));
}
