// The formatters of the sender's report, one per mode, and the trace's.

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "json_record.h"
#include "printable.h"
#include "progress_line.h"
#include "report_formatter.h"
#include "sender_timings.h"
#include "serial/portability.h"
#include "session/exit_status.h"
#include "terminal.h"
#include "transfer/code_names.h"
#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"

namespace {

// Event times are plain microsecond counts, so both intervals are converted once here and compared
// as integers.
constexpr std::int64_t REDRAW_MICROS =
    std::chrono::duration_cast<std::chrono::microseconds>(REDRAW_INTERVAL).count();
constexpr std::int64_t CALLING_SUMMARY_MICROS =
    std::chrono::duration_cast<std::chrono::microseconds>(CALLING_SUMMARY_INTERVAL).count();

// Runs vsnprintf twice: once without a buffer to learn the length, once into a string of just that
// size. An empty result or a formatting error (negative length) gives an empty string.
std::string Format(const char* format, ...) QUORVEL_PRINTF(1, 2);
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up its argument list, so the second needs a copy taken beforehand.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is for the terminating zero, which lands on the string's own terminator and
    // does not count in its size.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

// Cuts to whole seconds and treats a negative time as 0: 61900000 microseconds are passed on as 61
// seconds.
std::string MinutesSeconds(std::int64_t nMicros) {
    return FormatMinutesSeconds(
        static_cast<std::uint32_t>(std::max<std::int64_t>(nMicros, 0) / 1000000));
}

// Zero or less means that nothing could be measured and shows as a dash. 850 gives "850 B/s", 1500
// gives "1.5 kB/s".
std::string Rate(double bytesPerSecond) {
    if (bytesPerSecond <= 0) return "-";
    if (bytesPerSecond >= 1000) return Format("%.1f kB/s", bytesPerSecond / 1000);
    return Format("%.0f B/s", bytesPerSecond);
}

// The figures of one port's transfer, said after its outcome: what was acknowledged, what had
// to be sent again, and the two kinds of failed wait apart.
std::string Figures(const CPortView& view) {
    // The rate is taken at nEndMicros, which is -1 until the transfer has ended, so call this only
    // with a view that has taken in its outcome.
    return Format(
        "Packets: %u of %u acknowledged, %u refused and sent again; %u unrecognised "
        "bytes, %u waits ended in silence; %s",
        view.nPacketsAcked, view.nPackets, view.nNacks, view.nUnknownBytes, view.SilentWaits(),
        Rate(view.Throughput(view.nEndMicros)).c_str());
}

// Shared by the line-writing formatters: the port's name before a line when there are several.
class CLineWriter {
public:
    CLineWriter(const std::vector<CPortView>& views, CReportStream& out, CReportStream& err)
        : m_views(views), m_out(out), m_err(err) {}

    std::string Prefix(const CPortView& view) const {
        return m_views.size() > 1 ? view.strPort + ": " : std::string();
    }
    // Looks for the port's name at the start of the text only. The blank belongs to the match, so
    // for port COM3 a text starting with "COM31 " still gets its prefix.
    std::string Prefixed(const CPortView& view, const std::string& text) const {
        // The link's own message starts with the port's name already.
        if (text.rfind(view.strPort + " ", 0) == 0) return text;
        return Prefix(view) + text;
    }
    static std::string WithDetail(const std::string& text, const std::string& detail) {
        return detail.empty() ? text : text + " (" + detail + ")";
    }
    // Refusals go to the error stream, so they still show when the normal output is redirected. A
    // log passes one stream for both and keeps them in sequence.
    CReportStream& StreamFor(const TransferEvent& message) {
        return message.bRefusal ? m_err : m_out;
    }

    // The lines that more than one mode says alike.
    std::string TotalsLine(const CPortView& view, const TransferEvent& totals) const {
        return Prefix(view) + Format("Image: %u bytes in %u packets, expected time %s",
                                     totals.nTotalBytes, totals.nPackets, totals.strText.c_str());
    }
    std::string MessageLine(const CPortView& view, const TransferEvent& message) const {
        return WithDetail(Prefixed(view, message.strText), message.strDetail);
    }
    std::string FiguresLine(const CPortView& view) const { return Prefix(view) + Figures(view); }

    // Writes one table row per port, and nothing for a single port. It makes two passes over the
    // views: the first finds the widths of the two text columns, the second fills the rows.
    void Summary(std::int64_t nNow) {
        if (m_views.size() < 2) return;
        // The starting widths are the lengths of the headings "Port" and "Outcome", so the columns
        // are never narrower than their headings.
        size_t pw = 4;
        size_t ow = 7;
        for (const CPortView& view : m_views) {
            // Measured on the escaped name because that is what gets printed: one control byte in
            // a name takes four characters, as in \x1b.
            pw = std::max(pw, Printable(view.strPort).size());
            ow = std::max(ow, view.strOutcome.size());
        }
        // A * width in a printf format must be an int; a size_t passed there would be undefined
        // behaviour.
        const int p = static_cast<int>(pw);
        const int o = static_cast<int>(ow);
        std::string table =
            Format("\n%-*s  %-*s  %6s  %6s  %7s  %6s  %7s  %10s  %s\n", p, "Port", o, "Outcome",
                   "Time", "Acked", "Resent", "Unknown", "Silent", "Throughput", "Status");
        for (const CPortView& view : m_views) {
            // A port that has ended is measured up to its own end. Otherwise the wait for slower
            // ports would lengthen its time and lower its throughput.
            const std::int64_t nEnd = view.Ended() ? view.nEndMicros : nNow;
            const std::string time =
                view.nClockMicros >= 0 ? MinutesSeconds(view.ElapsedMicros(nEnd)) : "-";
            table += Format("%-*s  %-*s  %6s  %6u  %7u  %6u  %7u  %10s  %d\n", p,
                            Printable(view.strPort).c_str(), o, view.strOutcome.c_str(), time.c_str(),
                            view.nPacketsAcked, view.nNacks, view.nUnknownBytes, view.SilentWaits(),
                            Rate(view.Throughput(nEnd)).c_str(), view.nExitStatus);
        }
        m_out.Write(table);
    }

    // References, not copies: the formatter sees the views as they stand at each call, and the
    // vector and both streams must outlive it.
    const std::vector<CPortView>& m_views;
    CReportStream& m_out;
    CReportStream& m_err;
};

const char* DROPPED_TEXT =
    "The output is read more slowly than the transfer runs: progress is left out of it (no "
    "message and no outcome is).";

// The dropped events are said once a run, whatever the mode.
class CSaidOnce {
public:
    // True the first time only.
    bool First() {
        if (m_bSaid) return false;
        m_bSaid = true;
        return true;
    }

private:
    bool m_bSaid = false;
};

std::string DroppedLine() {
    return std::string("quorvel-send: ") + DROPPED_TEXT;
}

// --- plain lines -------------------------------------------------------------------------

class CPlainFormatter : public IReportFormatter {
public:
    // bStamp: a wall-clock time before every line (a log file).
    CPlainFormatter(const std::vector<CPortView>& views, CReportStream& out, CReportStream& err,
                    const ReportSetup& setup, bool bStamp = false)
        : m_lines(views, out, err), m_ports(views.size()), m_setup(setup), m_bStamp(bStamp) {}

    // Handles an event in two steps: first it settles the status held back from the port's
    // previous event, then it writes what this event calls for. A status is thus printed one event
    // late, which leaves room to drop it when the message that follows says the same.
    void Event(int nIndex, const TransferEvent& e) override {
        const CPortView& view = m_lines.m_views[static_cast<size_t>(nIndex)];
        PortState& port = m_ports[static_cast<size_t>(nIndex)];
        const std::string prefix = m_lines.Prefix(view);
        // Say stamps its lines with this time, so it must be set before the first Say below. A
        // status held back earlier therefore bears the time of the event that releases it.
        m_nNow = e.nMicros;
        // The engine shows an outcome as its status and then as its message: say it once.
        if (!port.strPendingStatus.empty()) {
            const bool bSameAsMessage =
                e.nKind == TransferEvent::EVENT_MESSAGE && e.strText == port.strPendingStatus;
            if (!bSameAsMessage) Say(m_lines.m_out, prefix + port.strPendingStatus);
            // Emptied before the switch, because a status event stores its own text there;
            // emptying it afterwards would lose that text.
            port.strPendingStatus.clear();
        }
        switch (e.nKind) {
            case TransferEvent::EVENT_START:
                // A log shows which image went to which unit.
                if (!m_setup.strSending.empty()) Say(m_lines.m_out, prefix + m_setup.strSending);
                if (!m_setup.strKindWarning.empty())
                    Say(m_lines.m_err, prefix + m_setup.strKindWarning);
                break;
            case TransferEvent::EVENT_TOTALS:
                Say(m_lines.m_out, m_lines.TotalsLine(view, e));
                break;
            case TransferEvent::EVENT_STATUS:
                // A status that is merely repeated (bNew false) is not held, so it prints nothing.
                if (e.bNew) port.strPendingStatus = e.strText;
                break;
            case TransferEvent::EVENT_RECEIVED: {
                const bool bKnown = IsReceiverCode(static_cast<std::uint8_t>(e.nCode));
                if (!bKnown && e.nCode != port.nLastUnknown) {
                    Say(m_lines.m_out,
                        prefix + Format("Received 0x%02x, which is no receiver code", e.nCode));
                }
                // A receiver code ends the run. With A and B as unknown bytes, A A B A prints
                // three lines, and A, a receiver code, A prints two.
                port.nLastUnknown = bKnown ? -1 : e.nCode;
                break;
            }
            case TransferEvent::EVENT_HEADER:
                // A header starts the image from the beginning, so the steps of ten percent are
                // counted afresh and can be printed again.
                port.nDecile = 0;
                break;
            case TransferEvent::EVENT_PACKET: {
                // Without totals there is no percentage to give, and the division below would be
                // by zero.
                if (view.nPackets == 0) break;
                // Tenths of the image written, rounded down, multiplied in 64 bits so that a large
                // count cannot overflow. With 200 packets the first line comes at packet 20 (20 *
                // 10 / 200 = 1); with 3 packets the lines say 30%, 60% and 100%.
                const int nDecile =
                    static_cast<int>(std::uint64_t{view.nPacketsSent} * 10 / view.nPackets);
                // Only a higher tenth prints, so a packet that leaves the count in the same tenth
                // adds no line. One packet may skip several tenths, and these are not made up for.
                if (nDecile > port.nDecile) {
                    port.nDecile = nDecile;
                    Say(m_lines.m_out,
                        prefix + Format("Sent %d%%: %u of %u packets, %" PRIu64 " of %u bytes, %s",
                                        nDecile * 10, view.nPacketsSent, view.nPackets,
                                        view.nBytesSent, view.nTotalBytes,
                                        Rate(view.Throughput(e.nMicros)).c_str()));
                }
                break;
            }
            case TransferEvent::EVENT_MESSAGE:
                Say(m_lines.StreamFor(e), m_lines.MessageLine(view, e));
                break;
            case TransferEvent::EVENT_OUTCOME:
                // A transfer that never wrote a packet has no figures worth a line; its outcome is
                // told by the messages.
                if (view.nPacketsWritten > 0) Say(m_lines.m_out, m_lines.FiguresLine(view));
                break;
            default:
                break;
        }
    }

    void Dropped(std::uint64_t, std::int64_t nNow) override {
        if (!m_dropped.First()) return;
        m_nNow = nNow;
        Say(m_lines.m_err, DroppedLine());
    }

    // The table goes straight to the stream and not through Say, so its rows carry no time stamp,
    // not even in a log.
    void Close(std::int64_t nNow) override { m_lines.Summary(nNow); }

private:
    // Names in the line (a file's, a port's) are only bytes: shown escaped.
    void Say(CReportStream& stream, const std::string& line) {
        // Escaping comes last, on the finished line, so it covers names, messages and details
        // alike. A newline inside one of them becomes \x0a, and one call stays one line.
        if (!m_bStamp) {
            stream.Line(Printable(line));
        } else {
            // Event times count from the monotonic 0, and nWallStartMicros is the wall clock at
            // that moment, so their sum is the wall-clock time of the event.
            stream.Line(IsoTime(m_setup.nWallStartMicros + m_nNow) + "  " + Printable(line));
        }
    }

    struct PortState {
        std::string strPendingStatus;
        int nDecile = 0;
        int nLastUnknown = -1;  // a run of the same unknown byte prints once
    };
    CLineWriter m_lines;
    // Sized once, when the formatter is made, and indexed by port without a check: the views must
    // have their final number by then.
    std::vector<PortState> m_ports;
    // Held by reference, so the setup given to Make must outlive this formatter too.
    const ReportSetup& m_setup;
    const bool m_bStamp;
    std::int64_t m_nNow = 0;
    CSaidOnce m_dropped;
};

// --- a progress line per port, redrawn in place -------------------------------------------

class CProgressFormatter : public IReportFormatter {
public:
    CProgressFormatter(const std::vector<CPortView>& views, CReportStream& out, CReportStream& err,
                       const ReportSetup& setup)
        : m_lines(views, out, err), m_setup(setup) {}

    // Writes lasting lines above the block and then brings the block up to date. Events without a
    // line of their own, such as packets, retries and statuses, show through the view that Redraw
    // reads.
    void Event(int nIndex, const TransferEvent& e) override {
        const CPortView& view = m_lines.m_views[static_cast<size_t>(nIndex)];
        switch (e.nKind) {
            case TransferEvent::EVENT_START:
                if (!m_setup.strSending.empty())
                    Above(m_lines.m_out, m_lines.Prefix(view) + m_setup.strSending);
                if (!m_setup.strKindWarning.empty())
                    Above(m_lines.m_err, m_lines.Prefix(view) + m_setup.strKindWarning);
                break;
            case TransferEvent::EVENT_MESSAGE:
                Above(m_lines.StreamFor(e), m_lines.MessageLine(view, e));
                break;
            case TransferEvent::EVENT_TOTALS:
                Above(m_lines.m_out, m_lines.TotalsLine(view, e));
                break;
            case TransferEvent::EVENT_OUTCOME:
                if (view.nPacketsWritten > 0) Above(m_lines.m_out, m_lines.FiguresLine(view));
                break;
            default:
                break;
        }
        // An outcome forces the drawing, so the port's final state appears even if the block was
        // drawn a moment ago. Other events wait for the interval to pass.
        Redraw(e.nMicros, e.nKind == TransferEvent::EVENT_OUTCOME);
    }

    void Tick(std::int64_t nNow) override { Redraw(nNow, false); }
    // The clock on the lines moves on between events.
    std::chrono::milliseconds TickInterval() const override { return REDRAW_INTERVAL; }

    void Dropped(std::uint64_t, std::int64_t) override {
        if (m_dropped.First()) Above(m_lines.m_err, DroppedLine());
    }

    void Close(std::int64_t nNow) override {
        // The order matters: Redraw does nothing once m_bClosed is set, so the last state is drawn
        // first. The table then follows below the block, and no later redraw can write over it.
        Redraw(nNow, true);
        m_bClosed = true;
        m_lines.Summary(nNow);
    }

private:
    // A line above the progress block: lift the block, write the line where it stood, draw the
    // block below it.
    void Above(CReportStream& stream, const std::string& line) {
        if (m_nDrawnLines > 0) {
            // The cursor rests on the line below the block. This moves it up to the block's first
            // line and clears from there to the end of the screen; for three ports the sequence is
            // ESC[3A, carriage return, ESC[J.
            m_lines.m_out.Write(Format("\x1b[%dA\r\x1b[J", m_nDrawnLines));
            // The block is gone from the screen. Were the count kept, Redraw would move the cursor
            // up again and write over the new line.
            m_nDrawnLines = 0;
            stream.Line(Printable(line));
            // Forced because the erased block must come back even if its text is unchanged. It
            // uses the time of the last drawing, so the interval until the next regular one is not
            // put off.
            Redraw(m_nLastDraw, true);
            return;
        }
        stream.Line(Printable(line));
    }

    // Turns a view into figures for FitProgressLine, which does the fitting. It changes nothing in
    // the formatter, so drawing the same view at the same time and width gives the same line.
    std::string ProgressLine(const CPortView& view, std::int64_t nNow, size_t nColumns) const {
        ProgressFigures f;
        if (m_lines.m_views.size() > 1) f.strPort = Printable(view.strPort);
        // Rounded down, so 100 appears only once all packets are written: 199 of 200 gives 99. The
        // product is formed in 64 bits because a large packet count times 100 would overflow 32.
        f.nPercent =
            view.nPackets > 0
                ? static_cast<int>(std::uint64_t{view.nPacketsSent} * 100 / view.nPackets)
                : 0;
        const double rate = view.Throughput(nNow);
        if (view.Ended()) {
            f.strLeft = "00:00";
        } else if (rate > 0 && view.nPacketsAcked > 0) {
            // Unacknowledged bytes divided by the rate so far: 300000 bytes in total, 100000
            // acknowledged, at 5000 B/s leaves 40 seconds. The min keeps the unsigned subtraction
            // from wrapping should the acknowledged bytes exceed the total.
            const double left =
                static_cast<double>(view.nTotalBytes -
                                    std::min<std::uint64_t>(view.nBytesAcked, view.nTotalBytes)) /
                rate;
            f.strLeft = MinutesSeconds(static_cast<std::int64_t>(left * 1e6));
        } else {
            // With no rate yet, the expected time from the totals stands in, or dashes if that is
            // not known either.
            f.strLeft = view.strExpected.empty() ? "--:--" : view.strExpected;
        }
        f.nBytesSent = view.nBytesSent;
        f.nTotalBytes = view.nTotalBytes;
        f.nPacketsSent = view.nPacketsSent;
        f.nPackets = view.nPackets;
        f.strRate = Rate(rate);
        f.strElapsed = MinutesSeconds(view.ElapsedMicros(nNow));
        f.nRetry = view.nRetry;
        f.nUnknownByte = view.nUnknownByte;
        f.strStatus = view.strStatus;
        return FitProgressLine(f, nColumns);
    }

    // Draws one line per port as a single write. bForce passes over both the interval and the
    // comparison with what was drawn last, but not over m_bClosed.
    void Redraw(std::int64_t nNow, bool bForce) {
        if (m_bClosed) return;
        // m_nLastDraw is -1 until the first drawing, which therefore goes out at once.
        if (!bForce && m_nLastDraw >= 0 && nNow - m_nLastDraw < REDRAW_MICROS) return;
        m_nLastDraw = nNow;
        size_t nColumns = 0;
        const size_t nWidth = TerminalColumns(m_lines.m_out.File());
        // One column stays free, since many terminals wrap when the last one is filled: a width of
        // 80 gives 79. A width of 0 or 1 leaves nColumns at 0, which means no limit.
        if (nWidth > 1) nColumns = nWidth - 1u;
        std::string block;
        // Each line ends in a newline, so the cursor stands below the block and must go up by as
        // many lines as were drawn. Each line is then cleared before it is rewritten, so a shorter
        // one leaves no remains.
        if (m_nDrawnLines > 0) block += Format("\x1b[%dA", m_nDrawnLines);
        for (const CPortView& view : m_lines.m_views)
            block += "\r\x1b[K" + ProgressLine(view, nNow, nColumns) + "\n";
        // The clock moved on and nothing on the lines changed (a receiver being called): the
        // terminal already shows it.
        if (!bForce && block == m_strDrawn) return;
        // A block drawn afresh has no cursor movement in front, so the next one differs from it
        // even with equal figures and is written once more. From then on equal blocks are
        // recognised.
        m_lines.m_out.Write(block);
        m_strDrawn = std::move(block);
        m_nDrawnLines = static_cast<int>(m_lines.m_views.size());
    }

    CLineWriter m_lines;
    const ReportSetup& m_setup;
    // Height of the block now on the screen above the cursor; 0 means there is none to lift or go
    // back over.
    int m_nDrawnLines = 0;
    std::string m_strDrawn;  // the block as last written
    std::int64_t m_nLastDraw = -1;
    bool m_bClosed = false;
    CSaidOnce m_dropped;
};

// --- one JSON object a line -----------------------------------------------------------------

using Json = JsonRecord;

Json CodeName(int code) {
    // The :: is needed: without it the name would mean this function itself. A code without a name
    // becomes a JSON null, so the field is present either way.
    const char* name = ::CodeName(code);
    return name != nullptr ? Json(name) : Json(nullptr);
}

class CJsonFormatter : public IReportFormatter {
public:
    CJsonFormatter(const ReportSetup& setup, const std::vector<CPortView>& views,
                   CReportStream& out)
        : m_setup(setup), m_views(views), m_out(out), m_calling(views.size()) {}

    bool Wants(const TransferEvent& e, const CPortView& view) const override {
        // Calling a receiver that does not answer: a summary a second, not a line per call.
        if (view.bAnswered) return true;
        // Until the receiver answers, only connect requests and repeated statuses are held back.
        // The view still counts the requests, and Tick reports that count; retries and messages
        // pass.
        if (e.nKind == TransferEvent::EVENT_SENT && e.nCode == CMD_CONNECT_REQ) return false;
        return e.nKind != TransferEvent::EVENT_STATUS || e.bNew;
    }
    // Only the calling summary goes by the clock.
    std::chrono::milliseconds TickInterval() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(CALLING_SUMMARY_INTERVAL);
    }

    void Event(int nIndex, const TransferEvent& e) override {
        const CPortView& view = m_views[static_cast<size_t>(nIndex)];
        // Asked again here, so an event that was passed on for another formatter's sake writes no
        // record.
        if (!Wants(e, view)) return;
        Json j = Head(view, e.nMicros);
        switch (e.nKind) {
            case TransferEvent::EVENT_START:
                j["event"] = "start";
                AddStartFields(j, m_setup.strVersion, e.strText, e.strDetail);
                break;
            case TransferEvent::EVENT_TOTALS:
                j["event"] = "totals";
                j["bytes"] = e.nTotalBytes;
                j["packets"] = e.nPackets;
                j["expected"] = e.strText;
                break;
            case TransferEvent::EVENT_STATUS:
                j["event"] = "status";
                j["text"] = e.strText;
                j["new"] = e.bNew;
                break;
            case TransferEvent::EVENT_CLOCK:
                j["event"] = "connected";
                break;
            case TransferEvent::EVENT_RECEIVED:
            case TransferEvent::EVENT_SENT:
                j["event"] = e.nKind == TransferEvent::EVENT_SENT ? "sent" : "received";
                j["code"] = e.nCode;
                j["name"] = CodeName(e.nCode);
                // Only a received byte has a raw form beside the code it was read as; for a sent
                // one the field is left out.
                if (e.nKind == TransferEvent::EVENT_RECEIVED) j["raw"] = e.nRaw;
                break;
            case TransferEvent::EVENT_HEADER:
                j["event"] = "header";
                // The key "bytes" depends on the event: here it is the length of the header
                // itself, in totals and packet records the size of the image, in a short write the
                // length in the event.
                j["bytes"] = e.nLength;
                j["magic"] = e.nMagic;
                j["data_size"] = e.nTotalBytes;
                break;
            case TransferEvent::EVENT_PACKET:
                j["event"] = "packet";
                j["index"] = e.nPacket;
                j["length"] = e.nLength;
                j["checksum"] = e.nChecksum;
                // The view already includes this packet, so the running counts cover it: the first
                // packet of an image gives 1, not 0.
                j["packets_sent"] = view.nPacketsSent;
                j["packets"] = view.nPackets;
                j["bytes_sent"] = view.nBytesSent;
                j["bytes"] = view.nTotalBytes;
                break;
            case TransferEvent::EVENT_SHORT:
                j["event"] = "short_write";
                j["bytes"] = e.nLength;
                break;
            case TransferEvent::EVENT_RETRY:
                j["event"] = "retry";
                j["retry"] = e.nRetry;
                j["status"] = view.strStatus;
                break;
            case TransferEvent::EVENT_MESSAGE:
                j["event"] = "message";
                AddMessageFields(j, e);
                break;
            case TransferEvent::EVENT_OUTCOME:
                j["event"] = "outcome";
                AddOutcomeFields(j, view, e.nMicros, m_nDropped);
                break;
        }
        Write(j);
    }

    // Writes a "calling" record for each port that is still unanswered, has not ended and has made
    // new connect requests since its last record. Each port keeps its own time and count, so one
    // port's record does not delay another's.
    void Tick(std::int64_t nNow) override {
        for (size_t i = 0; i < m_views.size(); ++i) {
            const CPortView& view = m_views[i];
            Calling& calling = m_calling[i];
            if (view.bAnswered || view.Ended() || view.nConnectRequests == calling.nSaid) continue;
            if (calling.nLastMicros >= 0 && nNow - calling.nLastMicros < CALLING_SUMMARY_MICROS)
                continue;
            calling.nLastMicros = nNow;
            // The record gives the running total, not the increase: after one with 12 requests, a
            // count of 15 is written as 15, and a count still at 12 writes nothing.
            calling.nSaid = view.nConnectRequests;
            Json j = Head(view, nNow);
            j["event"] = "calling";
            j["connect_requests"] = view.nConnectRequests;
            Write(j);
        }
    }

    void Dropped(std::uint64_t nCount, std::int64_t nNow) override {
        // Stored before the check below, because the outcome record reports it: calls with 10 and
        // then 250 write one "dropped" record, but the outcome gets 250.
        m_nDropped = nCount;
        if (!m_dropped.First()) return;
        // Built without Head, since the loss concerns the whole output and belongs to no port.
        Json j = JsonEventHead(nNow, m_setup.nWallStartMicros + nNow);
        j["event"] = "dropped";
        j["text"] = DROPPED_TEXT;
        Write(j);
    }

private:
    // Every record about a port starts here, with the event's monotonic time and the wall-clock
    // time worked out from it. The name goes in as it is; unlike the text formatters, this one
    // does not pass it through Printable.
    Json Head(const CPortView& view, std::int64_t nMicros) const {
        Json j = JsonEventHead(nMicros, m_setup.nWallStartMicros + nMicros);
        j["port"] = view.strPort;
        return j;
    }

    void Write(const Json& j) { m_out.Line(JsonLine(j)); }

    struct Calling {
        std::uint32_t nSaid = 0;  // connect requests the last summary gave
        std::int64_t nLastMicros = -1;
    };

    // A copy, so this formatter does not depend on how long the caller keeps its setup. The views
    // and the stream are still references.
    const ReportSetup m_setup;
    const std::vector<CPortView>& m_views;
    CReportStream& m_out;
    std::vector<Calling> m_calling;
    std::uint64_t m_nDropped = 0;
    CSaidOnce m_dropped;
};

// --- the outcome only, and the reasons of a refusal -----------------------------------------

class CQuietFormatter : public IReportFormatter {
public:
    CQuietFormatter(const std::vector<CPortView>& views, CReportStream& out, CReportStream& err)
        : m_lines(views, out, err) {}

    // Messages are let through whole because a refusal arrives as one; Event then drops those that
    // are no refusal.
    bool Wants(const TransferEvent& e, const CPortView&) const override {
        return e.nKind == TransferEvent::EVENT_MESSAGE || e.nKind == TransferEvent::EVENT_OUTCOME;
    }

    void Event(int nIndex, const TransferEvent& e) override {
        const CPortView& view = m_lines.m_views[static_cast<size_t>(nIndex)];
        if (e.nKind == TransferEvent::EVENT_MESSAGE && e.bRefusal) {
            // Why the run was refused is the outcome here, said with its reason.
            m_lines.m_err.Line(Printable(m_lines.MessageLine(view, e)));
            return;
        }
        if (e.nKind != TransferEvent::EVENT_OUTCOME || view.strOutcome.empty()) return;
        // Without this a refused run would be told twice, once on each stream.
        if (IsRefusalStatus(view.nExitStatus)) return;  // said with its reason already
        m_lines.m_out.Line(Printable(m_lines.Prefixed(view, view.strOutcome)));
    }

private:
    CLineWriter m_lines;
};

// --- the trace ------------------------------------------------------------------------------

class CTraceFormatter : public IReportFormatter {
public:
    CTraceFormatter(const std::vector<CPortView>& views, CReportStream& trace)
        : m_views(views), m_trace(trace) {}

    // Lets through what crosses the serial line, in either direction. Event has a case for each of
    // these kinds, so a kind added here needs one there as well.
    bool Wants(const TransferEvent& e, const CPortView&) const override {
        switch (e.nKind) {
            case TransferEvent::EVENT_SENT:
            case TransferEvent::EVENT_RECEIVED:
            case TransferEvent::EVENT_HEADER:
            case TransferEvent::EVENT_PACKET:
            case TransferEvent::EVENT_SHORT:
                return true;
            default:
                return false;
        }
    }

    void Event(int nIndex, const TransferEvent& e) override {
        const CPortView& view = m_views[static_cast<size_t>(nIndex)];
        std::string what;
        switch (e.nKind) {
            case TransferEvent::EVENT_SENT: {
                const char* name = ::CodeName(e.nCode);
                // CodeName gives a null pointer for a code it does not know, and a null must not
                // reach %s.
                what = Format("%-8s %s (0x%02x)", "sent", name != nullptr ? name : "unrecognised",
                              e.nCode);
                break;
            }
            case TransferEvent::EVENT_RECEIVED: {
                // Named as the engine reads it; the host's own codes coming back mean nothing
                // to it.
                const char* name = ::CodeName(e.nCode);
                std::string text = name != nullptr ? name : "";
                // Three results are possible: a receiver code shows its name, another named code
                // shows "unrecognised" and its name, and a byte without a name shows
                // "unrecognised" alone.
                if (!IsReceiverCode(static_cast<std::uint8_t>(e.nCode)))
                    text = text.empty() ? "unrecognised" : "unrecognised " + text;
                what = Format("%-8s %s (0x%02x) raw 0x%02x", "received", text.c_str(), e.nCode,
                              e.nRaw);
                break;
            }
            case TransferEvent::EVENT_HEADER: {
                // The kind follows from the magic in the header that was sent, not from the file's
                // name. The number is printed as well, so an unknown one can still be read.
                const char* kind = e.nMagic == MAGIC_IRD_UPGRADE    ? ".auc"
                                   : e.nMagic == MAGIC_BOOT_UPGRADE ? ".buc"
                                                                    : "unknown";
                what = Format("%-8s header %u bytes magic 0x%08x (%s) data size %u", "sent",
                              e.nLength, e.nMagic, kind, e.nTotalBytes);
                break;
            }
            case TransferEvent::EVENT_PACKET:
                what = Format("%-8s packet %u length %u checksum 0x%04x", "sent", e.nPacket,
                              e.nLength, e.nChecksum);
                break;
            case TransferEvent::EVENT_SHORT:
                what = Format("%-8s %u bytes, a write cut short (first 0x%02x)", "sent", e.nLength,
                              e.nCode);
                break;
            default:
                return;
        }
        // The time is right-aligned in 12 columns, which keeps the lines aligned for about eleven
        // days of microseconds. The port is named even when there is only one, and its name is the
        // part escaped here.
        m_trace.Line(
            Format("%12" PRId64 " us  %s  %s", e.nMicros, Printable(view.strPort).c_str(),
                   what.c_str()));
    }

    void Dropped(std::uint64_t, std::int64_t) override {
        if (m_dropped.First()) m_trace.Line(DroppedLine());
    }

private:
    const std::vector<CPortView>& m_views;
    CReportStream& m_trace;
    CSaidOnce m_dropped;
};

}  // namespace

std::unique_ptr<IReportFormatter> IReportFormatter::Make(ReportMode mode, const ReportSetup& setup,
                                                         const std::vector<CPortView>& views,
                                                         CReportStream& out, CReportStream& err) {
    switch (mode) {
        case ReportMode::Progress:
            return std::make_unique<CProgressFormatter>(views, out, err, setup);
        case ReportMode::Json:
            // No error stream is handed over: refusals, too, go to the normal output as message
            // records, so a reader finds everything in one stream.
            return std::make_unique<CJsonFormatter>(setup, views, out);
        case ReportMode::Quiet:
            return std::make_unique<CQuietFormatter>(views, out, err);
        case ReportMode::Plain:
            // Plain leaves the switch and is made below, so the function returns a formatter
            // whatever the mode.
            break;
    }
    return std::make_unique<CPlainFormatter>(views, out, err, setup);
}

std::unique_ptr<IReportFormatter> IReportFormatter::MakeLog(const ReportSetup& setup,
                                                            const std::vector<CPortView>& views,
                                                            CReportStream& log) {
    // The log serves as both streams, so refusals stand among the other lines in the order they
    // came; the final true turns on the time stamps.
    return std::make_unique<CPlainFormatter>(views, log, log, setup, true);
}

std::unique_ptr<IReportFormatter> IReportFormatter::MakeTrace(const std::vector<CPortView>& views,
                                                              CReportStream& trace) {
    // Takes no setup, because trace lines show the monotonic event time and need no wall clock.
    return std::make_unique<CTraceFormatter>(views, trace);
}
