#pragma once
// CConsoleReporter: everything the sender writes about its transfers. One reporter serves all
// ports; it keeps a view of each (status, counters, timings) and writes it in one of four forms:
// plain lines, a progress line per port redrawn in place on a terminal, one JSON object a line,
// or the outcome only. A trace of the bytes on the line goes to its own stream beside them.
//
// Thread safety: every member may be called from any thread; output is serialised inside.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "transfer_event.h"

class CConsoleReporter {
public:
    enum Mode { MODE_PLAIN, MODE_PROGRESS, MODE_JSON, MODE_QUIET };

    // out: the report; err: messages that refuse the run; trace: the byte trace (null: none).
    CConsoleReporter(Mode nMode, std::vector<std::string> ports, std::FILE* out, std::FILE* err,
                     std::FILE* trace);

    // Microseconds since the reporter was made.
    std::int64_t Micros() const;
    void Report(int nIndex, TransferEvent event);
    // Redraws the progress lines (the elapsed time moves on between events).
    void Tick();
    // Ends the progress block and, with several ports, prints the summary table.
    void Close();

    Mode GetMode() const { return m_nMode; }

private:
    struct PortView {
        std::string strPort;
        std::string strStatus;
        std::string strExpected;
        std::string strOutcome;
        std::uint32_t nTotalBytes = 0;
        std::uint32_t nPackets = 0;
        std::uint32_t nPacketsSent = 0;  // packets of the image written so far (a bar's worth)
        std::uint64_t nBytesSent = 0;    // data bytes in those packets
        std::uint64_t nLineBytes = 0;    // data bytes written, resent packets included
        std::uint32_t nRetry = 0;
        std::uint32_t nRetryTotal = 0;
        int nUnknownByte = -1;           // the last byte that was no receiver code
        std::int64_t nClockMicros = -1;  // the elapsed clock started (receiver confirmed)
        std::int64_t nDataMicros = -1;   // the header went out: the data phase begins
        std::int64_t nEndMicros = -1;
        int nExitStatus = -1;
        int nPlainDecile = 0;
        int nPlainUnknown = -1;  // the unknown byte printed last, so a run of them prints once
    };

    void Trace(const PortView& view, const TransferEvent& event);
    void Plain(PortView& view, const TransferEvent& event);
    void Json(const PortView& view, const TransferEvent& event);
    void Quiet(const PortView& view, const TransferEvent& event);
    void Update(PortView& view, const TransferEvent& event);
    // Above the progress block, or plainly when there is none.
    void PrintLine(std::FILE* stream, const std::string& line);
    void Redraw(bool bForce);
    std::string ProgressLine(const PortView& view, std::int64_t nNow) const;
    std::string Prefix(const PortView& view) const;
    std::string Prefixed(const PortView& view, const std::string& text) const;
    // Data bytes a second since the header went out, 0 before.
    double Throughput(const PortView& view, std::int64_t nNow) const;
    // Since the receiver confirmed the connection; 0 when it never did.
    std::int64_t ElapsedMicros(const PortView& view, std::int64_t nNow) const;
    void PrintSummary();

    const Mode m_nMode;
    std::FILE* const m_out;
    std::FILE* const m_err;
    std::FILE* const m_trace;
    const std::chrono::steady_clock::time_point m_start;
    mutable std::mutex m_mutex;
    std::vector<PortView> m_views;
    int m_nDrawnLines = 0;
    std::int64_t m_nLastDraw = -1;
    bool m_bClosed = false;
};
