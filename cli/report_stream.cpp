#include "report_stream.h"

#include <cerrno>

#include "terminal.h"

void CReportStream::Failed(int err) {
    m_bClosed = true;
    // EPIPE (SIGPIPE is ignored): nobody reads this any more. EIO on a terminal: it hung up.
    if (err == EPIPE || (err == EIO && IsTerminal(m_file))) return;
    m_nFailure = err != 0 ? err : EIO;
}

bool CReportStream::Write(const std::string& text) {
    if (!Open()) return false;
    if (m_pLastWritten != nullptr) {
        CReportStream* last = *m_pLastWritten;
        // The same file keeps its own order; another one (stdout beside stderr) goes first.
        if (last != nullptr && last != this && last->File() != m_file) last->Flush();
        *m_pLastWritten = this;
    }
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), m_file) != text.size()) {
        Failed(errno);
        return false;
    }
    m_bHolding = true;
    return m_pLastWritten != nullptr || Flush();
}

bool CReportStream::Flush() {
    if (!Open()) return false;
    if (!m_bHolding) return true;
    m_bHolding = false;
    errno = 0;
    if (std::fflush(m_file) != 0) {
        Failed(errno);
        return false;
    }
    return true;
}
