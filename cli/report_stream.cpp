#include "report_stream.h"

bool CReportStream::Write(const std::string& text) {
    if (!Open()) return false;
    if (m_pLastWritten != nullptr) {
        CReportStream* last = *m_pLastWritten;
        // The same file keeps its own order; another one (stdout beside stderr) goes first.
        if (last != nullptr && last != this && last->File() != m_file) last->Flush();
        *m_pLastWritten = this;
    }
    if (std::fwrite(text.data(), 1, text.size(), m_file) != text.size()) {
        // EPIPE (SIGPIPE is ignored), EIO from a hung-up terminal: nobody reads this any more.
        m_bClosed = true;
        return false;
    }
    m_bHolding = true;
    return m_pLastWritten != nullptr || Flush();
}

bool CReportStream::Flush() {
    if (!Open()) return false;
    if (!m_bHolding) return true;
    m_bHolding = false;
    if (std::fflush(m_file) != 0) {
        m_bClosed = true;
        return false;
    }
    return true;
}
