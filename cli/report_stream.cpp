#include "report_stream.h"

bool CReportStream::Write(const std::string& text) {
    if (!Open()) return false;
    if (std::fwrite(text.data(), 1, text.size(), m_file) != text.size() ||
        std::fflush(m_file) != 0) {
        // EPIPE (SIGPIPE is ignored), EIO from a hung-up terminal: nobody reads this any more.
        m_bClosed = true;
        return false;
    }
    return true;
}
