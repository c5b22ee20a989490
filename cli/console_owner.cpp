#include "console_owner.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "console_reporter.h"
#include "control_ids.h"
#include "exit_status.h"
#include "image_checks.h"
#include "image_file.h"
#include "upgrade_image.h"

namespace {

// The two texts of the connect phase: the receiver has not answered while they alternate.
bool IsCallingText(const std::string& text) {
    return text == "Sending connect request" || text == "Waiting connect request ack";
}

std::uint32_t ParseNumber(const char* text) {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

}  // namespace

CConsoleOwner::CConsoleOwner(int nIndex, std::string strPort, std::string strFile,
                             CConsoleReporter* pReporter, int endFd)
    : m_nIndex(nIndex),
      m_strPort(std::move(strPort)),
      m_strFile(std::move(strFile)),
      m_pReporter(pReporter),
      m_endFd(endFd) {}

void CConsoleOwner::Emit(TransferEvent event) {
    event.nMicros = m_pReporter->Micros();
    m_pReporter->Report(m_nIndex, std::move(event));
}

void CConsoleOwner::SetDlgItemText(int nId, const char* text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (nId) {
        case IDC_LAST_STATUS: {
            if (m_strStatus == text) return;  // the same step again: said already
            m_strStatus = text;
            if (!m_strStatus.empty() && !IsCallingText(m_strStatus)) m_bAnswered = true;
            TransferEvent event;
            event.nKind = TransferEvent::EVENT_STATUS;
            event.strText = m_strStatus;
            event.bNew = m_reported.insert(m_strStatus).second;
            Emit(std::move(event));
            break;
        }
        case IDC_RETRY:
            OnRetryText(ParseNumber(text));
            break;
        case IDC_TOTAL_BYTES:
            m_nTotalBytes = ParseNumber(text);
            break;
        case IDC_EXPECTED: {
            TransferEvent event;
            event.nKind = TransferEvent::EVENT_TOTALS;
            event.nTotalBytes = m_nTotalBytes;
            event.nPackets = m_nPacketCount;
            event.strText = text;
            Emit(std::move(event));
            break;
        }
        default:
            break;  // the bytes on the line come from the link's tap
    }
}

void CConsoleOwner::OnRetryText(std::uint32_t nRetry) {
    // 0: the step succeeded. Silence while calling is the normal wait for a receiver that is
    // not on yet.
    if (nRetry == 0 || m_strStatus == "Waiting connect request ack") return;
    TransferEvent event;
    event.nKind = TransferEvent::EVENT_RETRY;
    event.nRetry = nRetry;
    Emit(std::move(event));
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
        if (probe.Open(m_strFile)) {
            reason = "the file was busy a moment ago";
        } else {
            reason = OpenRefusalReason(m_strFile, probe.LastErrno());
        }
    }
    MessageBox(MSG_OPEN_ERROR, reason.c_str());
    return 0;
}

void CConsoleOwner::SetProgressRange(int nUpper) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nPacketCount = static_cast<std::uint32_t>(nUpper);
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
    if (m_endFd >= 0) {
        const char byte = 'e';
        // The pipe is non-blocking; a full one already holds a wake-up.
        [[maybe_unused]] ssize_t n = write(m_endFd, &byte, 1);
    }
}

void CConsoleOwner::Decide(int nExitStatus, const std::string& text) {
    if (nExitStatus > m_nExitStatus) {
        m_nExitStatus = nExitStatus;
        m_strOutcome = text;
    }
}

void CConsoleOwner::MessageBox(const char* text, const char* detail) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string strText = text;
    int nStatus = EXIT_IMAGE_REFUSED;  // every other message refuses the image at load
    if (strText == MSG_SUCCESS) {
        nStatus = EXIT_TRANSFER_DONE;
    } else if (strText == MSG_FAIL) {
        nStatus = EXIT_TRANSFER_FAILED;
    } else if (strText == MSG_NO_RESPONSE) {
        nStatus = EXIT_NO_RESPONSE;
    } else if (strText.rfind(MSG_INCOMPLETE_PREFIX, 0) == 0) {
        nStatus = EXIT_INCOMPLETE;
    } else if (strText == MSG_CANCELLED) {
        nStatus = EXIT_CANCELLED;
    } else if (strText == MSG_THREAD_CREATE_FAIL) {
        nStatus = EXIT_INTERNAL;
    } else if (strText == m_strPort + " Open Error!") {
        nStatus = EXIT_PORT_UNUSABLE;
        m_bPortFailed = true;
    }
    Decide(nStatus, strText);
    TransferEvent event;
    event.nKind = TransferEvent::EVENT_MESSAGE;
    event.strText = strText;
    event.strDetail = detail != nullptr ? detail : "";
    event.nExitStatus = nStatus;
    Emit(std::move(event));
}

void CConsoleOwner::SetOutcome(int nExitStatus, const std::string& text,
                               const std::string& detail) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Decide(nExitStatus, text);
    TransferEvent event;
    event.nKind = TransferEvent::EVENT_MESSAGE;
    event.strText = text;
    event.strDetail = detail;
    event.nExitStatus = nExitStatus;
    Emit(std::move(event));
}

int CConsoleOwner::ExitStatus() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nExitStatus;
}

std::string CConsoleOwner::Outcome() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strOutcome;
}

void CConsoleOwner::Note(const std::string& text, const std::string& detail) {
    std::lock_guard<std::mutex> lock(m_mutex);
    TransferEvent event;
    event.nKind = TransferEvent::EVENT_MESSAGE;
    event.strText = text;
    event.strDetail = detail;
    Emit(std::move(event));
}
