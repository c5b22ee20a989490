#pragma once
// CConsoleReporter: everything the sender writes about its transfers. One reporter serves all
// ports. It keeps a view model of each port (CPortView) and hands the events to one formatter
// chosen for its mode, and to the trace's beside it.
//
// The engines' timing must not depend on the terminal: Report only updates the view and queues
// the event; a writer thread of the reporter's own does every write. When the queue is full
// (nobody reads the output fast enough, or at all), progress events are left out and counted,
// and that is said once; a message or an outcome is never left out.
//
// Thread safety: Micros, Report and Tick may be called from any thread and never wait for the
// output. Close from one thread, once the ports' engines are done; it waits for the writer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port_view.h"
#include "report_formatter.h"
#include "report_stream.h"
#include "transfer_event.h"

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
    // Writes what is queued, then the summary, and ends the writer. Idempotent.
    void Close();
    // Progress events left out so far.
    std::uint64_t Dropped() const;

private:
    struct Item {
        enum Kind { Event, Tick, Close } nKind = Event;
        int nIndex = 0;
        TransferEvent event;
        CPortView view;  // the port's view with this event taken in
    };

    static bool IsProgress(const TransferEvent& event);
    void Push(Item item);
    void Writer();

    const std::chrono::steady_clock::time_point m_start;
    const std::int64_t m_nWallStartMicros;
    CReportStream m_out;
    CReportStream m_err;
    CReportStream m_trace;
    CReportStream m_log;
    ReportSetup m_setup;
    std::vector<CPortView> m_shown;  // writer only: the views as the formatters see them
    // The mode's formatter first, then the trace's and the log's when there are.
    std::vector<std::unique_ptr<IReportFormatter>> m_formatters;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<CPortView> m_views;  // under m_mutex: up to date with every event reported
    std::deque<Item> m_queue;
    size_t m_nQueuedProgress = 0;
    std::uint64_t m_nDropped = 0;
    bool m_bClosing = false;
    std::thread m_writer;
};
