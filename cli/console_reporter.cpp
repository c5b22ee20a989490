#include "console_reporter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <utility>

#include "code_names.h"
#include "exit_status.h"
#include "json_text.h"
#include "protocol.h"
#include "upgrade_image.h"

namespace {

constexpr std::int64_t REDRAW_MICROS =
    100000;  // a terminal line redrawn at most ten times a second
constexpr int BAR_WIDTH = 20;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

std::string JsonCodeName(int code) {
    const char* name = CodeName(code);
    return name != nullptr ? JsonString(name) : "null";
}

std::string MinutesSeconds(std::int64_t nMicros) {
    return FormatMinutesSeconds(
        static_cast<std::uint32_t>(std::max<std::int64_t>(nMicros, 0) / 1000000));
}

std::string Rate(double bytesPerSecond) {
    if (bytesPerSecond <= 0) return "-";
    if (bytesPerSecond >= 1000) return Format("%.1f kB/s", bytesPerSecond / 1000);
    return Format("%.0f B/s", bytesPerSecond);
}

// Statuses whose message refuses the run rather than reports a transfer.
bool IsRefusal(int nExitStatus) {
    return nExitStatus == EXIT_IMAGE_REFUSED || nExitStatus == EXIT_PORT_UNUSABLE ||
           nExitStatus == EXIT_INTERNAL || nExitStatus == EXIT_USAGE;
}

bool IsOutcomeText(const std::string& text) {
    return text == MSG_SUCCESS || text == MSG_FAIL || text == MSG_CANCELLED ||
           text.rfind(MSG_INCOMPLETE_PREFIX, 0) == 0;
}

}  // namespace

CConsoleReporter::CConsoleReporter(Mode nMode, std::vector<std::string> ports, std::FILE* out,
                                   std::FILE* err, std::FILE* trace)
    : m_nMode(nMode),
      m_out(out),
      m_err(err),
      m_trace(trace),
      m_start(std::chrono::steady_clock::now()) {
    for (std::string& port : ports) {
        PortView view;
        view.strPort = std::move(port);
        m_views.push_back(std::move(view));
    }
}

std::int64_t CConsoleReporter::Micros() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 m_start)
        .count();
}

std::string CConsoleReporter::Prefix(const PortView& view) const {
    return m_views.size() > 1 ? view.strPort + ": " : std::string();
}

std::string CConsoleReporter::Prefixed(const PortView& view, const std::string& text) const {
    // The link's own message starts with the port's name already.
    if (text.rfind(view.strPort + " ", 0) == 0) return text;
    return Prefix(view) + text;
}

void CConsoleReporter::Report(int nIndex, TransferEvent event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_views.size()) return;
    if (event.nMicros == 0) event.nMicros = Micros();
    PortView& view = m_views[static_cast<size_t>(nIndex)];
    Update(view, event);
    if (m_trace != nullptr) Trace(view, event);
    switch (m_nMode) {
        case MODE_PLAIN:
            Plain(view, event);
            break;
        case MODE_JSON:
            Json(view, event);
            break;
        case MODE_QUIET:
            Quiet(view, event);
            break;
        case MODE_PROGRESS:
            if (event.nKind == TransferEvent::EVENT_MESSAGE) {
                std::string line = Prefixed(view, event.strText);
                if (!event.strDetail.empty()) line += " (" + event.strDetail + ")";
                PrintLine(IsRefusal(event.nExitStatus) ? m_err : m_out, line);
            } else if (event.nKind == TransferEvent::EVENT_TOTALS) {
                PrintLine(m_out,
                          Prefix(view) + Format("Image: %u bytes in %u packets, expected time %s",
                                                event.nTotalBytes, event.nPackets,
                                                event.strText.c_str()));
            }
            Redraw(event.nKind == TransferEvent::EVENT_OUTCOME);
            break;
    }
}

void CConsoleReporter::Update(PortView& view, const TransferEvent& event) {
    switch (event.nKind) {
        case TransferEvent::EVENT_TOTALS:
            view.nTotalBytes = event.nTotalBytes;
            view.nPackets = event.nPackets;
            view.strExpected = event.strText;
            break;
        case TransferEvent::EVENT_STATUS:
            view.strStatus = event.strText;
            break;
        case TransferEvent::EVENT_CLOCK:
            view.nClockMicros = event.nMicros;
            break;
        case TransferEvent::EVENT_RECEIVED:
            if (!IsReceiverCode(event.nCode)) view.nUnknownByte = event.nCode;
            break;
        case TransferEvent::EVENT_HEADER:
            // A header sent again starts the data from its first packet.
            if (view.nDataMicros < 0) view.nDataMicros = event.nMicros;
            view.nPacketsSent = 0;
            view.nBytesSent = 0;
            view.nPlainDecile = 0;
            break;
        case TransferEvent::EVENT_PACKET:
            view.nPacketsSent = event.nPacket + 1;
            view.nBytesSent = std::uint64_t{event.nPacket} * DATA_PAYLOAD_SIZE + event.nLength;
            view.nLineBytes += event.nLength;
            view.nRetry = 0;
            break;
        case TransferEvent::EVENT_RETRY:
            view.nRetry = event.nRetry;
            view.nRetryTotal++;
            break;
        case TransferEvent::EVENT_SENT:
            view.nRetry = 0;
            break;
        case TransferEvent::EVENT_SHORT:
            break;  // no packet reached the line whole
        case TransferEvent::EVENT_MESSAGE:
            if (event.nExitStatus > view.nExitStatus) {
                view.nExitStatus = event.nExitStatus;
                view.strOutcome = event.strText;
            }
            break;
        case TransferEvent::EVENT_OUTCOME:
            view.nEndMicros = event.nMicros;
            view.nExitStatus = event.nExitStatus;
            if (!event.strText.empty()) view.strOutcome = event.strText;
            break;
    }
}

void CConsoleReporter::Trace(const PortView& view, const TransferEvent& event) {
    std::string what;
    switch (event.nKind) {
        case TransferEvent::EVENT_SENT: {
            const char* name = CodeName(event.nCode);
            what = Format("%-8s %s (0x%02x)", "sent", name != nullptr ? name : "unrecognised",
                          event.nCode);
            break;
        }
        case TransferEvent::EVENT_RECEIVED: {
            // Named as the engine reads it; the host's own codes coming back mean nothing to it.
            const char* name = CodeName(event.nCode);
            std::string text = name != nullptr ? name : "";
            if (!IsReceiverCode(event.nCode))
                text = text.empty() ? "unrecognised" : "unrecognised " + text;
            what = Format("%-8s %s (0x%02x) raw 0x%02x", "received", text.c_str(), event.nCode,
                          event.nRaw);
            break;
        }
        case TransferEvent::EVENT_HEADER: {
            const char* kind = event.nMagic == MAGIC_IRD_UPGRADE    ? ".auc"
                               : event.nMagic == MAGIC_BOOT_UPGRADE ? ".buc"
                                                                    : "unknown";
            what = Format("%-8s header %u bytes magic 0x%08x (%s) data size %u", "sent",
                          event.nLength, event.nMagic, kind, event.nTotalBytes);
            break;
        }
        case TransferEvent::EVENT_PACKET:
            what = Format("%-8s packet %u length %u checksum 0x%04x", "sent", event.nPacket,
                          event.nLength, event.nChecksum);
            break;
        case TransferEvent::EVENT_SHORT:
            what = Format("%-8s %u bytes, a write cut short (first 0x%02x)", "sent", event.nLength,
                          event.nCode);
            break;
        default:
            return;
    }
    std::fprintf(m_trace, "%12" PRId64 " us  %s  %s\n", event.nMicros, view.strPort.c_str(),
                 what.c_str());
    std::fflush(m_trace);
}

void CConsoleReporter::Plain(PortView& view, const TransferEvent& event) {
    const std::string prefix = Prefix(view);
    switch (event.nKind) {
        case TransferEvent::EVENT_TOTALS:
            PrintLine(m_out,
                      prefix + Format("Image: %u bytes in %u packets, expected time %s",
                                      event.nTotalBytes, event.nPackets, event.strText.c_str()));
            break;
        case TransferEvent::EVENT_STATUS:
            // The outcome texts come as messages right after; say them once.
            if (event.bNew && !IsOutcomeText(event.strText))
                PrintLine(m_out, prefix + event.strText);
            break;
        case TransferEvent::EVENT_RECEIVED:
            if (!IsReceiverCode(event.nCode) && event.nCode != view.nPlainUnknown) {
                PrintLine(m_out, prefix + Format("Received 0x%02x, which is no receiver code",
                                                 event.nCode));
            }
            view.nPlainUnknown = IsReceiverCode(event.nCode) ? -1 : event.nCode;
            break;
        case TransferEvent::EVENT_PACKET: {
            if (view.nPackets == 0) break;
            const int nDecile =
                static_cast<int>(std::uint64_t{view.nPacketsSent} * 10 / view.nPackets);
            if (nDecile > view.nPlainDecile) {
                view.nPlainDecile = nDecile;
                PrintLine(m_out, prefix + Format("Sent %d%%: %u of %u packets, %" PRIu64
                                                 " of %u bytes, %s",
                                                 nDecile * 10, view.nPacketsSent, view.nPackets,
                                                 view.nBytesSent, view.nTotalBytes,
                                                 Rate(Throughput(view, event.nMicros)).c_str()));
            }
            break;
        }
        case TransferEvent::EVENT_MESSAGE: {
            std::string line = Prefixed(view, event.strText);
            if (!event.strDetail.empty()) line += " (" + event.strDetail + ")";
            PrintLine(IsRefusal(event.nExitStatus) ? m_err : m_out, line);
            break;
        }
        default:
            break;
    }
}

void CConsoleReporter::Quiet(const PortView& view, const TransferEvent& event) {
    if (event.nKind != TransferEvent::EVENT_OUTCOME || view.strOutcome.empty()) return;
    PrintLine(IsRefusal(view.nExitStatus) ? m_err : m_out, Prefixed(view, view.strOutcome));
}

void CConsoleReporter::Json(const PortView& view, const TransferEvent& event) {
    std::string line =
        Format("{\"t_us\":%" PRId64 ",\"port\":", event.nMicros) + JsonString(view.strPort);
    switch (event.nKind) {
        case TransferEvent::EVENT_TOTALS:
            line += Format(",\"event\":\"totals\",\"bytes\":%u,\"packets\":%u,\"expected\":",
                           event.nTotalBytes, event.nPackets) +
                    JsonString(event.strText);
            break;
        case TransferEvent::EVENT_STATUS:
            line += ",\"event\":\"status\",\"text\":" + JsonString(event.strText) +
                    (event.bNew ? ",\"new\":true" : ",\"new\":false");
            break;
        case TransferEvent::EVENT_CLOCK:
            line += ",\"event\":\"connected\"";
            break;
        case TransferEvent::EVENT_RECEIVED:
        case TransferEvent::EVENT_SENT:
            line += Format(",\"event\":\"%s\",\"code\":%d,\"name\":",
                           event.nKind == TransferEvent::EVENT_SENT ? "sent" : "received",
                           event.nCode) +
                    JsonCodeName(event.nCode);
            if (event.nKind == TransferEvent::EVENT_RECEIVED)
                line += Format(",\"raw\":%d", event.nRaw);
            break;
        case TransferEvent::EVENT_HEADER:
            line += Format(",\"event\":\"header\",\"bytes\":%u,\"magic\":%u,\"data_size\":%u",
                           event.nLength, event.nMagic, event.nTotalBytes);
            break;
        case TransferEvent::EVENT_PACKET:
            line += Format(",\"event\":\"packet\",\"index\":%u,\"length\":%u,\"checksum\":%u",
                           event.nPacket, event.nLength, event.nChecksum);
            line += Format(",\"packets_sent\":%u,\"packets\":%u,\"bytes_sent\":%" PRIu64
                           ",\"bytes\":%u",
                           view.nPacketsSent, view.nPackets, view.nBytesSent, view.nTotalBytes);
            break;
        case TransferEvent::EVENT_SHORT:
            line += Format(",\"event\":\"short_write\",\"bytes\":%u", event.nLength);
            break;
        case TransferEvent::EVENT_RETRY:
            line += Format(",\"event\":\"retry\",\"retry\":%u,\"status\":", event.nRetry) +
                    JsonString(view.strStatus);
            break;
        case TransferEvent::EVENT_MESSAGE:
            line += ",\"event\":\"message\",\"text\":" + JsonString(event.strText) +
                    ",\"detail\":" + JsonString(event.strDetail) +
                    Format(",\"exit_status\":%d", event.nExitStatus);
            break;
        case TransferEvent::EVENT_OUTCOME: {
            const double rate = Throughput(view, event.nMicros);
            line +=
                Format(",\"event\":\"outcome\",\"exit_status\":%d,\"text\":", view.nExitStatus) +
                JsonString(view.strOutcome) +
                Format(
                    ",\"elapsed_s\":%.3f,\"retries\":%u,\"packets_sent\":%u,\"packets\":%u,\"bytes_"
                    "per_s\":%.0f",
                    ElapsedMicros(view, event.nMicros) / 1e6, view.nRetryTotal, view.nPacketsSent,
                    view.nPackets, rate) +
                Format(",\"complete\":%s", event.bComplete ? "true" : "false");
            break;
        }
    }
    line += "}";
    std::fprintf(m_out, "%s\n", line.c_str());
    std::fflush(m_out);
}

double CConsoleReporter::Throughput(const PortView& view, std::int64_t nNow) const {
    if (view.nDataMicros < 0 || view.nLineBytes == 0) return 0;
    const std::int64_t nEnd = view.nEndMicros >= 0 ? view.nEndMicros : nNow;
    const std::int64_t nSpan = nEnd - view.nDataMicros;
    return nSpan > 0 ? static_cast<double>(view.nLineBytes) * 1e6 / static_cast<double>(nSpan) : 0;
}

std::int64_t CConsoleReporter::ElapsedMicros(const PortView& view, std::int64_t nNow) const {
    if (view.nClockMicros < 0) return 0;
    return (view.nEndMicros >= 0 ? view.nEndMicros : nNow) - view.nClockMicros;
}

void CConsoleReporter::PrintLine(std::FILE* stream, const std::string& line) {
    if (m_nMode == MODE_PROGRESS && m_nDrawnLines > 0) {
        // Lift the progress block, write the line where it stood, draw the block below it.
        std::fprintf(m_out, "\x1b[%dA\r\x1b[J", m_nDrawnLines);
        std::fflush(m_out);
        m_nDrawnLines = 0;
        std::fprintf(stream, "%s\n", line.c_str());
        std::fflush(stream);
        Redraw(true);
        return;
    }
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

std::string CConsoleReporter::ProgressLine(const PortView& view, std::int64_t nNow) const {
    const int nPercent =
        view.nPackets > 0 ? static_cast<int>(std::uint64_t{view.nPacketsSent} * 100 / view.nPackets)
                          : 0;
    const int nFilled = nPercent * BAR_WIDTH / 100;
    std::string bar(static_cast<size_t>(nFilled), '#');
    bar.append(static_cast<size_t>(BAR_WIDTH - nFilled), '-');
    const double rate = Throughput(view, nNow);
    std::string remaining;
    if (rate > 0 && view.nPacketsSent > 0) {
        const double left =
            static_cast<double>(view.nTotalBytes -
                                std::min<std::uint64_t>(view.nBytesSent, view.nTotalBytes)) /
            rate;
        remaining = MinutesSeconds(static_cast<std::int64_t>(left * 1e6));
    } else {
        remaining = view.strExpected.empty() ? "--:--" : view.strExpected;
    }
    std::string line =
        (m_views.size() > 1 ? view.strPort + " " : std::string()) +
        Format("[%s] %3d%% %" PRIu64 "/%u B %u/%u pk %s %s left %s  %s", bar.c_str(), nPercent,
               view.nBytesSent, view.nTotalBytes, view.nPacketsSent, view.nPackets,
               Rate(rate).c_str(), MinutesSeconds(ElapsedMicros(view, nNow)).c_str(),
               view.nEndMicros >= 0 ? "00:00" : remaining.c_str(), view.strStatus.c_str());
    if (view.nRetry > 0) line += Format("  retry %u", view.nRetry);
    if (view.nUnknownByte >= 0) line += Format("  got 0x%02x", view.nUnknownByte);
    return line;
}

void CConsoleReporter::Redraw(bool bForce) {
    if (m_nMode != MODE_PROGRESS || m_bClosed) return;
    const std::int64_t nNow = Micros();
    if (!bForce && m_nLastDraw >= 0 && nNow - m_nLastDraw < REDRAW_MICROS) return;
    m_nLastDraw = nNow;
    size_t nColumns = 0;
    winsize size{};
    if (ioctl(fileno(m_out), TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        nColumns = size.ws_col - 1u;
    std::string block;
    if (m_nDrawnLines > 0) block += Format("\x1b[%dA", m_nDrawnLines);
    for (const PortView& view : m_views) {
        std::string line = ProgressLine(view, nNow);
        if (nColumns > 0 && line.size() > nColumns) line.resize(nColumns);
        block += "\r\x1b[K" + line + "\n";
    }
    std::fputs(block.c_str(), m_out);
    std::fflush(m_out);
    m_nDrawnLines = static_cast<int>(m_views.size());
}

void CConsoleReporter::Tick() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Redraw(false);
}

void CConsoleReporter::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bClosed) return;
    Redraw(true);
    m_bClosed = true;
    if (m_views.size() > 1 && (m_nMode == MODE_PLAIN || m_nMode == MODE_PROGRESS)) PrintSummary();
}

void CConsoleReporter::PrintSummary() {
    size_t nPortWidth = 4;
    size_t nOutcomeWidth = 7;
    for (const PortView& view : m_views) {
        nPortWidth = std::max(nPortWidth, view.strPort.size());
        nOutcomeWidth = std::max(nOutcomeWidth, view.strOutcome.size());
    }
    const int pw = static_cast<int>(nPortWidth);
    const int ow = static_cast<int>(nOutcomeWidth);
    std::fprintf(m_out, "\n%-*s  %-*s  %6s  %7s  %10s  %s\n", pw, "Port", ow, "Outcome", "Time",
                 "Retries", "Throughput", "Status");
    for (const PortView& view : m_views) {
        const std::int64_t nEnd = view.nEndMicros >= 0 ? view.nEndMicros : Micros();
        const std::string time =
            view.nClockMicros >= 0 ? MinutesSeconds(ElapsedMicros(view, nEnd)) : "-";
        std::fprintf(m_out, "%-*s  %-*s  %6s  %7u  %10s  %d\n", pw, view.strPort.c_str(), ow,
                     view.strOutcome.c_str(), time.c_str(), view.nRetryTotal,
                     Rate(Throughput(view, nEnd)).c_str(), view.nExitStatus);
    }
    std::fflush(m_out);
}
