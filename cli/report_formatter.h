#pragma once
// IReportFormatter: writes the sender's report in one form. The reporter chooses one formatter
// for its mode when it is made (plain lines, a progress line per port redrawn in place, one
// JSON object a line, the outcome only) and, with a trace, a second one for the trace stream.
// Formatters read the ports' view models and keep no counters of their own.
//
// Thread safety: none; the reporter's writer thread alone calls a formatter.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "port_view.h"
#include "report_stream.h"
#include "session/transfer_event.h"

enum class ReportMode { Plain, Progress, Json, Quiet };

// The "schema" of every JSON record the sender writes (docs/quorvel-send.schema.json): counted
// up when a field changes its meaning or goes away, not when one is added.
constexpr int JSON_SCHEMA_VERSION = 1;

// What every formatter may need besides the events.
struct ReportSetup {
    std::string strVersion;             // the program's version, for the JSON record
    std::int64_t nWallStartMicros = 0;  // wall clock (Unix microseconds) at the monotonic 0
    std::string strSending;             // what is being sent, said at each port's start
    std::string strKindWarning;         // the image's name and its magic disagree; "" if not
};

class IReportFormatter {
public:
    virtual ~IReportFormatter() = default;

    // One event of port nIndex; views[nIndex] already holds it.
    virtual void Event(int nIndex, const TransferEvent& event) = 0;
    // Whether Event would do anything with this event (view: the port's, with it taken in).
    // An event no formatter wants is not handed to the writer at all: calling a receiver that
    // does not answer then wakes nobody.
    virtual bool Wants(const TransferEvent& event, const CPortView& view) const {
        (void)event;
        (void)view;
        return true;
    }
    // How often Tick is wanted, zero for never: the time alone changes nothing in most forms.
    virtual std::chrono::milliseconds TickInterval() const { return {}; }
    // The time moved on with no event (the progress line's clock, the calling summary).
    virtual void Tick(std::int64_t nNowMicros) { (void)nNowMicros; }
    // nCount progress events were left out so far because the output was not read as fast as
    // the transfers ran; said once, the count kept for the outcome.
    virtual void Dropped(std::uint64_t nCount, std::int64_t nNowMicros) {
        (void)nCount;
        (void)nNowMicros;
    }
    // Everything has been reported: the summary, the end of the progress block.
    virtual void Close(std::int64_t nNowMicros) { (void)nNowMicros; }

    static std::unique_ptr<IReportFormatter> Make(ReportMode mode, const ReportSetup& setup,
                                                  const std::vector<CPortView>& views,
                                                  CReportStream& out, CReportStream& err);
    // The plain lines, each after its wall-clock time, messages included (--log). setup must
    // outlive the formatter.
    static std::unique_ptr<IReportFormatter> MakeLog(const ReportSetup& setup,
                                                     const std::vector<CPortView>& views,
                                                     CReportStream& log);
    // Every code and packet on the line, timed, one line each.
    static std::unique_ptr<IReportFormatter> MakeTrace(const std::vector<CPortView>& views,
                                                       CReportStream& trace);
};
