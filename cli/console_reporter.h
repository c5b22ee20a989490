#pragma once
// CConsoleReporter: everything the sender writes about its transfers. One reporter serves all
// ports. It keeps a view model of each port (CPortView) and hands the events to one formatter
// chosen for its mode, and to the trace's beside it.
//
// The engines' timing must not depend on the terminal: Report only updates the view and queues
// the event; a writer thread of the reporter's own does every write. An event that no formatter
// would write is not queued (its view still is, for the next item), so a quiet line costs no
// wake-ups beside the engine's. While the queue holds only progress the writer takes it in
// batches, at most once a WRITER_BATCH_INTERVAL, whatever the number of ports and events: a
// start, totals, a message, an outcome or the close wakes it at once, and so does a queue half
// full. Everything is written in the order it was reported.
// When the queue is full (nobody reads the output fast enough, or at all), progress events are left
// out and counted, and that is said once; a message or an outcome is never left out.
//
// Thread safety: Micros, Report and Tick may be called from any thread and never wait for the
// output. Close from one thread, once the ports' engines are done; it waits for the writer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "port_view.h"
#include "report_formatter.h"
#include "report_stream.h"
#include "session/transfer_event.h"

class CConsoleReporter {
public:
    // Progress events waiting for the writer beyond this many are left out. A burst of noise
    // on the line brings a few thousand events within milliseconds; a reader that keeps up
    // loses none of them.
    static constexpr size_t QUEUE_CAPACITY = 4096;

    // The streams besides the report, each null for none.
    struct Extras {
        std::FILE* trace = nullptr;  // the byte trace
        std::FILE* log = nullptr;    // the plain lines, timestamped (--log)
        std::string strSending;      // the image's line, said at each port's start
        std::string strKindWarning;  // its name and magic disagree; "" when they do not
        // When set, what is not known yet when the reporter is made: the image's digest (for
        // the start records whose strDetail is empty) and its line (strSending). The writer
        // waits for it before it writes anything, so the output is as it would have been had
        // they been known from the start; only the report waits, never a Report.
        std::function<void(std::string& strDigest, std::string& strSending)> awaitImage;
    };

    // out: the report; err: messages that refuse the run.
    CConsoleReporter(ReportMode mode, std::vector<std::string> ports, std::FILE* out,
                     std::FILE* err, Extras extras, std::string strVersion);
    ~CConsoleReporter();
    CConsoleReporter(const CConsoleReporter&) = delete;
    CConsoleReporter& operator=(const CConsoleReporter&) = delete;

    // Microseconds since the reporter was made.
    std::int64_t Micros() const;
    void Report(int nIndex, TransferEvent event);
    // The time moves on between events (the progress line's clock, the calling summary).
    void Tick();
    // Whether Tick does anything in this mode: otherwise nobody needs to call it.
    bool WantsTicks() const { return m_tickInterval.count() > 0; }
    // How often Tick is worth calling: the most often any formatter wants it.
    std::chrono::milliseconds TickInterval() const { return m_tickInterval; }
    // Writes what is queued, then the summary, and ends the writer. Idempotent.
    void Close();
    // Port nIndex as every event reported so far left it (the figures of its transfer for the
    // flash record). Any thread.
    CPortView View(int nIndex) const;
    // Progress events left out so far.
    std::uint64_t Dropped() const;
    // After Close: each stream that could not be written (a full disk, a write error; not a
    // reader that went away), as its file and the errno of the failure, each file once.
    std::vector<std::pair<std::FILE*, int>> WriteFailures() const;
    // How often the writer has taken the queue so far: what the output costs in wake-ups.
    std::uint64_t WriterWakes() const;

private:
    struct Item {
        enum Kind { ITEM_EVENT, ITEM_TICK, ITEM_CLOSE } nKind = ITEM_EVENT;
        int nIndex = 0;
        TransferEvent event;
        CPortView view;  // the port's view with this event taken in
        // ITEM_TICK, ITEM_CLOSE: every port's view as of the last event given to the writer
        std::vector<CPortView> views;
    };

    static bool IsProgress(const TransferEvent& event);
    bool Wanted(const TransferEvent& event, const CPortView& view) const;
    // Under m_mutex; the writer is to be woken when this returns true.
    bool Push(Item item, bool bUrgent);
    // Under m_mutex: every port's view as of the last event given to the writer.
    std::vector<CPortView> QueuedViews() const;
    void Writer();
    // Writer: one item, as taken from the queue. false after the close.
    bool Write(Item& item);
    // Writer: hands every stream's lines to the system, after each batch.
    void FlushStreams();

    const std::chrono::steady_clock::time_point m_start;
    const std::int64_t m_nWallStartMicros;
    CReportStream* m_pLastWritten = nullptr;  // writer only: the streams' shared order
    CReportStream m_out;
    CReportStream m_err;
    CReportStream m_trace;
    CReportStream m_log;
    ReportSetup m_setup;
    std::function<void(std::string&, std::string&)> m_awaitImage;
    std::string m_strDigest;  // writer only, once m_awaitImage gave it
    std::vector<CPortView> m_shown;  // writer only: the views as the formatters see them
    // The mode's formatter first, then the trace's and the log's when there are.
    std::vector<std::unique_ptr<IReportFormatter>> m_formatters;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<CPortView> m_views;  // under m_mutex: up to date with every event reported
    // Under m_mutex: the views as the writer will have them once it took what is queued
    // (left-out progress events excepted): a port's is m_views' own until an event of that port
    // is left out, and only then kept apart, so a reported event copies no view for it.
    std::vector<CPortView> m_queuedViews;
    std::vector<char> m_queuedIsCurrent;         // per port: m_views holds its queued view
    std::chrono::milliseconds m_tickInterval{};  // zero: no formatter wants ticks
    std::deque<Item> m_queue;
    size_t m_nQueuedProgress = 0;
    std::uint64_t m_nDropped = 0;
    bool m_bClosing = false;
    bool m_bUrgent = false;      // under m_mutex: the writer is to take the queue now
    bool m_bWriterIdle = false;  // under m_mutex: it sleeps until something is queued
    std::uint64_t m_nWriterWakes = 0;
    std::thread m_writer;
};
