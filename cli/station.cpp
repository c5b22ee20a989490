/*
 * Runs several serial ports side by side and reports them on standard output through one shared
 * object. RunStation builds a CStationFront, adds a Slot with its own CStationPort per port, then
 * loops on the main thread: wait, act on cancels, add new adapters, call Show. The ports call back
 * through IStationSink; the callbacks update their slot under m_mutex and append lines to
 * m_pending, which Show swaps out and writes. In table mode m_pending stays empty and the text is
 * drawn from the slots. After a cancel the loop runs until AllFinished; JoinAll and Finish follow
 * in that order.
 */
#include "station.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console_wake.h"
#include "image_info.h"
#include "json_record.h"
#include "port_listing.h"
#include "serial/port_discovery.h"
#include "serial/port_map.h"
#include "session/adapter_watch.h"
#include "session/exit_status.h"
#include "session/port_session.h"
#include "session/station_port.h"
#include "terminal.h"
#include "transfer/messages.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = JsonRecord;
using namespace std::chrono_literals;

// The table is redrawn, and queued lines written, this often.
constexpr auto DISPLAY_INTERVAL = 250ms;

// A start line's digest not computed yet, as the line holds it until it is written: a control
// character, which a dumped JSON string escapes, so that no name can look like it.
constexpr const char* PENDING_DIGEST_TEXT = "\x01";
// What a JSON dump makes of PENDING_DIGEST_TEXT, quotes included. Show searches for these 8
// characters and replaces them whole with a dumped digest, so the two constants have to change
// together.
constexpr const char* PENDING_DIGEST = "\"\\u0001\"";

enum class StationOutput { Table, Plain, JsonLines, Quiet };

// One port's row. Its index in m_slots is the nSlot the port passes to each callback, and that
// index plus one is the number the operator types. nUnits grows by one per ended unit together
// with either nPassed or nFailed, so it equals their sum.
struct Slot {
    std::string strPort;
    std::string strAdapter;  // the adapter's description, "-" when unknown
    std::unique_ptr<CStationPort> pPort;
    // Under the front end's lock:
    StationPhase phase = StationPhase::Calling;
    CPortView view;  // the unit on the line, or the last one
    int nUnit = 0;
    int nUnits = 0;
    int nPassed = 0;
    int nFailed = 0;
    int nWorstExit = 0;
    std::string strLast;  // "PASS", "FAIL: reason"
};

class CStationFront : public IStationSink {
public:
    // Reads the steady and the wall clock one after the other, so that later times can be measured
    // on the steady clock and still be given as wall time (see Head). options and image are held
    // by reference and must outlive this object.
    CStationFront(const StationOptions& options, const CImageInfo& image, StationOutput output)
        : m_options(options),
          m_image(image),
          m_output(output),
          m_start(Clock::now()),
          m_nWallStartMicros(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()) {}

    // Adds a port and starts it. Main thread.
    void Add(const std::string& port, const std::string& adapter) {
        auto slot = std::make_unique<Slot>();
        slot->strPort = port;
        slot->strAdapter = adapter.empty() ? "-" : adapter;
        slot->view = CPortView(port);
        CStationPort::Settings settings;
        settings.swapGapSeconds = m_options.swapGapSeconds;
        settings.bConfirm = m_options.bConfirm;
        settings.image = m_image.Image();
        Slot* raw = slot.get();
        {
            // The slot is pushed and its pPort set within one hold of the lock, so no other method
            // can reach a slot whose pPort is still null.
            std::lock_guard<std::mutex> lock(m_mutex);
            const int nSlot = static_cast<int>(m_slots.size());
            m_slots.push_back(std::move(slot));
            // The unit's start line takes the digest itself (UnitLine): none is waited for here.
            raw->pPort = std::make_unique<CStationPort>(nSlot, port, m_options.strFile, "",
                                                        *this, settings);
            // Ports added before MarkStarted get no line; an adapter plugged in later is announced
            // as joined.
            if (m_bStarted) StationLine(port, "joined", adapter);
        }
        // Outside the lock and after the push: from here the port may call back, and the callbacks
        // take m_mutex, which is not recursive, and index m_slots by nSlot.
        raw->pPort->Start();
    }
    bool Has(const std::string& port) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& slot : m_slots)
            if (slot->strPort == port) return true;
        return false;
    }
    void MarkStarted() { m_bStarted = true; }

    void StopCalling() {
        {
            // The lock is let go before the ports are called: Slots() takes it again, and a port's
            // callback may need it.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strNotice =
                "Stopping: no new units; running transfers finish (Ctrl-C again cancels them)";
            StationLine("", "stopping", m_strNotice);
        }
        for (auto& slot : Slots()) slot->pPort->StopCalling();
    }
    void Cancel() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strNotice = "Cancelling the running transfers";
            StationLine("", "cancelling", m_strNotice);
        }
        for (auto& slot : Slots()) slot->pPort->CancelTransfer();
    }
    // The operator's line: a port's number (from 1), its name, or nothing for every port that
    // waits.
    void Confirm(const std::string& line) {
        // Counts from 1 to match the number shown to the operator: with two ports, "2" confirms
        // the slot at index 1. A line that matches nothing is dropped.
        int n = 0;
        for (auto& slot : Slots()) {
            ++n;
            if (line.empty() || line == std::to_string(n) || line == slot->strPort)
                slot->pPort->Confirm();
        }
    }
    bool AllFinished() {
        for (auto& slot : Slots())
            if (!slot->pPort->Finished()) return false;
        return true;
    }
    void JoinAll() {
        for (auto& slot : Slots()) slot->pPort->Join();
    }

    // Main thread: writes what is queued, or redraws the table.
    void Show(bool bFinal) {
        std::string text;
        {
            // Only the swap and the table's text need the lock; digest and output come after it,
            // so a slow terminal does not hold up the ports' callbacks.
            std::lock_guard<std::mutex> lock(m_mutex);
            text.swap(m_pending);
            if (m_output == StationOutput::Table) text += Table(bFinal);
        }
        // A start line written while the digest was computed: it is filled in now, the
        // writing waits for it (the transfers do not).
        for (size_t at = text.find(PENDING_DIGEST); at != std::string::npos;
             at = text.find(PENDING_DIGEST, at)) {
            const std::string filled = Json(m_image.FileDigest()).dump();
            text.replace(at, std::strlen(PENDING_DIGEST), filled);
            // Steps past the inserted digest; the search resumes behind it.
            at += filled.size();
        }
        if (!text.empty()) {
            std::fputs(text.c_str(), stdout);
            std::fflush(stdout);
        }
    }
    // Main thread, at the end: the totals.
    int Finish() {
        // Before the lock, since Show takes m_mutex itself. It writes the lines still queued, so
        // the totals come last.
        Show(true);
        std::lock_guard<std::mutex> lock(m_mutex);
        int nUnits = 0, nPassed = 0, nFailed = 0, nExit = 0;
        for (const auto& slot : m_slots) {
            nUnits += slot->nUnits;
            nPassed += slot->nPassed;
            nFailed += slot->nFailed;
            // The worst slot decides: worst statuses of 0, 3 and 1 give 3.
            nExit = std::max(nExit, slot->nWorstExit);
        }
        // Table mode prints nothing more here: the final table already holds these totals.
        if (m_output == StationOutput::JsonLines) {
            Json j = Head("");
            j["event"] = "station_totals";
            j["units"] = nUnits;
            j["passed"] = nPassed;
            j["failed"] = nFailed;
            j["units_per_hour"] = UnitsPerHour(nUnits);
            j["exit_status"] = nExit;
            std::printf("%s\n", JsonLine(j).c_str());
        } else if (m_output != StationOutput::Table) {
            std::printf("Station: %d units, %d passed, %d failed, %.1f units per hour\n", nUnits,
                        nPassed, nFailed, UnitsPerHour(nUnits));
        }
        std::fflush(stdout);
        return nExit;
    }

    // IStationSink
    void Event(int nSlot, int nUnit, TransferEvent event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Slot& slot = *m_slots[static_cast<size_t>(nSlot)];
        if (event.nMicros == 0) event.nMicros = Micros();
        // A fresh view for each unit, so that the last unit's answer and packet counts do not
        // carry over.
        if (event.nKind == TransferEvent::EVENT_START) {
            slot.view = CPortView(slot.strPort);
            slot.nUnit = nUnit;
        }
        const bool bWasAnswered = slot.view.bAnswered;
        slot.view.Update(event);
        // Only a unit that answered is news; calling an empty line says nothing.
        if (!slot.view.bAnswered) return;
        // The start line is held back until the unit answers, then written ahead of the line for
        // the event that brought the answer, with that event's time. bWasAnswered had to be read
        // before Update for this.
        if (!bWasAnswered) {
            TransferEvent start;
            start.nMicros = event.nMicros;
            UnitLine(slot, "start", m_options.strFile, start);
        }
        switch (event.nKind) {
            case TransferEvent::EVENT_CLOCK:
                UnitLine(slot, "connected", "", event);
                break;
            case TransferEvent::EVENT_MESSAGE:
                UnitLine(slot, "message", event.strText, event);
                break;
            case TransferEvent::EVENT_OUTCOME:
                UnitLine(slot, "outcome", event.strText, event);
                break;
            default:
                break;
        }
    }
    std::int64_t Micros() const override {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_start)
            .count();
    }
    void Phase(int nSlot, StationPhase phase) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Slot& slot = *m_slots[static_cast<size_t>(nSlot)];
        // The old phase is kept to notice the return: going from Unplugged to another phase writes
        // a "back" line.
        const StationPhase was = slot.phase;
        slot.phase = phase;
        if (phase == StationPhase::Unplugged) StationLine(slot.strPort, "unplugged", "");
        if (was == StationPhase::Unplugged && phase != StationPhase::Unplugged)
            StationLine(slot.strPort, "back", "");
        if (phase == StationPhase::AwaitingKey)
            StationLine(slot.strPort, "waiting",
                        "waiting for a unit: type " + std::to_string(nSlot + 1) + " and Enter");
    }
    void UnitStarted(int nSlot, int nUnit) override {
        std::string port;
        {
            // The name is copied under the lock and beginUnit is called without it, so a slow
            // record does not stall the other ports or the display.
            std::lock_guard<std::mutex> lock(m_mutex);
            Slot& slot = *m_slots[static_cast<size_t>(nSlot)];
            slot.nUnit = nUnit;
            port = slot.strPort;
        }
        if (m_options.beginUnit) m_options.beginUnit(nSlot, port, m_options.strFile);
    }
    void UnitEnded(int nSlot, int, const CPortSession& session) override {
        CPortView view;
        int nExit = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            Slot& slot = *m_slots[static_cast<size_t>(nSlot)];
            ++slot.nUnits;
            nExit = session.Status();
            // EXIT_TRANSFER_DONE alone is a pass; each other status counts as a failure, with the
            // view's outcome as its reason.
            if (nExit == EXIT_TRANSFER_DONE) {
                ++slot.nPassed;
                slot.strLast = "PASS";
            } else {
                ++slot.nFailed;
                slot.strLast = "FAIL: " + slot.view.strOutcome;
            }
            slot.nWorstExit = std::max(slot.nWorstExit, nExit);
            // A copy, because endUnit runs after the lock is released and may wait.
            view = slot.view;
        }
        // The row is committed before the port calls for its next unit.
        if (m_options.endUnit) m_options.endUnit(nSlot, view, nExit);
    }

private:
    // A snapshot for calling the ports without the lock. The pointers stay valid because slots are
    // never removed and the vector holds them by unique_ptr, so its growth does not move them.
    std::vector<Slot*> Slots() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Slot*> slots;
        for (auto& slot : m_slots) slots.push_back(slot.get());
        return slots;
    }
    // Average since m_start, not a recent rate: 30 units after 900 seconds give 30 / 0.25 = 120.0.
    // At zero elapsed time it gives 0 instead of dividing.
    double UnitsPerHour(int nUnits) const {
        const double hours = std::chrono::duration<double>(Clock::now() - m_start).count() / 3600;
        return hours > 0 ? nUnits / hours : 0;
    }
    // Wall time is the start's wall clock plus the steady offset, so a clock correction during the
    // run does not make the lines' times jump.
    Json Head(std::int64_t nMicros) const {
        return JsonEventHead(nMicros, m_nWallStartMicros + nMicros);
    }
    Json Head(const std::string& port) const {
        Json j = Head(Micros());
        if (!port.empty()) j["port"] = port;
        return j;
    }
    // Under m_mutex: a line about the station or a port (not a unit's transfer).
    void StationLine(const std::string& port, const std::string& what, const std::string& text) {
        // Plain output prints the text in place of the event word when there is one: port "A" with
        // "unplugged" and no text gives "A: unplugged". Table and Quiet drop the line.
        if (m_output == StationOutput::JsonLines) {
            Json j = Head(port);
            j["event"] = what;
            if (!text.empty()) j["text"] = text;
            m_pending += JsonLine(j) + "\n";
        } else if (m_output == StationOutput::Plain) {
            m_pending += (port.empty() ? "" : port + ": ") + (text.empty() ? what : text) + "\n";
        }
    }
    // Under m_mutex: a line about the unit on slot, in the sender's own schema plus its unit.
    void UnitLine(Slot& slot, const char* what, const std::string& text, const TransferEvent& e) {
        const CPortView& view = slot.view;
        if (m_output == StationOutput::JsonLines) {
            Json j = Head(e.nMicros);
            j["port"] = slot.strPort;
            j["unit"] = slot.nUnit;
            j["event"] = what;
            // FileDigest is called here only when the digest is ready, since a wait would hold
            // m_mutex and block every port's callbacks.
            if (std::string(what) == "start") {
                // A digest still being computed is filled in when the line is written (Show).
                AddStartFields(j, m_options.strVersion, text,
                               m_image.DigestReady() ? m_image.FileDigest() : PENDING_DIGEST_TEXT);
            } else if (std::string(what) == "message") {
                AddMessageFields(j, e);
            } else if (std::string(what) == "outcome") {
                // The station leaves no event out: its lines are queued whole.
                AddOutcomeFields(j, view, e.nMicros, 0);
            }
            m_pending += JsonLine(j) + "\n";
            return;
        }
        if (m_output == StationOutput::Table) return;
        const std::string prefix = slot.strPort + ": unit " + std::to_string(slot.nUnit) + ": ";
        if (m_output == StationOutput::Quiet) {
            if (std::string(what) == "outcome")
                m_pending += prefix + text + (view.nExitStatus == 0 ? " PASS" : " FAIL") + "\n";
            return;
        }
        if (std::string(what) == "start") {
            m_pending += prefix + "answered\n";
        } else if (std::string(what) == "message") {
            // The outcome's own text follows as the outcome line.
            if (text == MSG_SUCCESS || text == MSG_FAIL) return;
            m_pending +=
                prefix + text + (e.strDetail.empty() ? "" : " (" + e.strDetail + ")") + "\n";
        } else if (std::string(what) == "outcome") {
            m_pending += prefix + text + (view.nExitStatus == 0 ? " PASS" : " FAIL") + "\n";
        }
    }
    // Under m_mutex: what a port's row says it is doing.
    static std::string StateText(const Slot& slot, int nSlot, bool bConfirm) {
        const CPortView& view = slot.view;
        switch (slot.phase) {
            case StationPhase::Calling:
                return "calling";
            case StationPhase::Transfer:
                // Tested before the percentage, so 100 % is not shown: of 200 packets, 50
                // acknowledged give 25 %, 199 give 99 %, and 200 give "saving".
                if (view.nPackets > 0 && view.nPacketsAcked >= view.nPackets) return "saving";
                if (view.nPackets > 0)
                    return std::to_string(view.nPacketsAcked * 100 / view.nPackets) + " %";
                return "calling";
            case StationPhase::Result:
                return slot.strLast.empty() ? "waiting for a unit" : slot.strLast;
            case StationPhase::AwaitingKey:
                return bConfirm
                           ? "waiting for a unit (type " + std::to_string(nSlot + 1) + " and Enter)"
                           : "waiting for a unit";
            case StationPhase::Unplugged:
                return "unplugged";
            case StationPhase::Stopped:
                return "stopped";
        }
        return "";
    }
    // Under m_mutex: the table, drawn over the last one.
    std::string Table(bool bFinal) {
        std::string text;
        // Moves the cursor up over the last drawing. Two ports make 5 lines (heading, two rows,
        // totals, notice), so the next draw starts by going up 5; the first draw does not move it.
        if (m_nDrawnLines > 0) text += "\x1b[" + std::to_string(m_nDrawnLines) + "A";
        int nUnits = 0, nPassed = 0, nFailed = 0;
        size_t pw = 4, aw = 7;
        for (const auto& slot : m_slots) {
            pw = std::max(pw, slot->strPort.size());
            aw = std::max(aw, slot->strAdapter.size());
        }
        // Column widths follow the longest entry within limits, 4 to 48 and 7 to 28. At the upper
        // limits a row is about 135 characters, well inside the buffer.
        pw = std::min<size_t>(pw, 48);
        aw = std::min<size_t>(aw, 28);
        char line[512];
        std::vector<std::string> lines;
        std::snprintf(line, sizeof line, "%-*s  %-*s  %-34s %6s %6s %6s", static_cast<int>(pw),
                      "Port", static_cast<int>(aw), "Adapter", "State", "Units", "Passed",
                      "Failed");
        lines.push_back(line);
        for (size_t i = 0; i < m_slots.size(); ++i) {
            const Slot& slot = *m_slots[i];
            nUnits += slot.nUnits;
            nPassed += slot.nPassed;
            nFailed += slot.nFailed;
            std::string state = StateText(slot, static_cast<int>(i), m_options.bConfirm);
            if (state.size() > 34) state = state.substr(0, 34);
            std::snprintf(line, sizeof line, "%-*.*s  %-*.*s  %-34s %6d %6d %6d",
                          static_cast<int>(pw), static_cast<int>(pw), slot.strPort.c_str(),
                          static_cast<int>(aw), static_cast<int>(aw), slot.strAdapter.c_str(),
                          state.c_str(), slot.nUnits, slot.nPassed, slot.nFailed);
            // An unplugged adapter's slot is greyed until it comes back.
            lines.push_back(slot.phase == StationPhase::Unplugged
                                ? std::string("\x1b[2m") + line + "\x1b[0m"
                                : std::string(line));
        }
        std::snprintf(line, sizeof line,
                      "Station: %d units, %d passed, %d failed, %.1f units per hour", nUnits,
                      nPassed, nFailed, UnitsPerHour(nUnits));
        lines.push_back(line);
        lines.push_back(bFinal ? "Stopped." : m_strNotice);
        // Each line is erased before it is rewritten, or the end of a longer old line would
        // remain.
        for (const std::string& l : lines) text += "\x1b[2K" + l + "\n";
        m_nDrawnLines = static_cast<int>(lines.size());
        return text;
    }

    const StationOptions& m_options;
    const CImageInfo& m_image;
    const StationOutput m_output;
    const Clock::time_point m_start;
    const std::int64_t m_nWallStartMicros;  // the wall clock (Unix microseconds) at m_start
    std::atomic<bool> m_bStarted{false};
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::string m_pending;  // lines to write
    std::string m_strNotice;
    int m_nDrawnLines = 0;  // main thread
};

// The adapters present now that are no console, by the name to open.
std::vector<SerialPortInfo> Adapters(const CAdapterWatch& watch) {
    const std::set<std::string> consoles = CPortListing::ConsoleDevices();
    std::vector<SerialPortInfo> adapters;
    for (SerialPortInfo& info : watch.List()) {
        // An adapter is left out when either its device name or the path made from its strById is
        // in the console set.
        if (consoles.count(info.strDevice) > 0 ||
            consoles.count(CPortMap::DevicePath(info.strById)) > 0)
            continue;
        adapters.push_back(std::move(info));
    }
    return adapters;
}

// Accepts either form of the name, the device or strById; an unknown port gives an empty text,
// which Add shows as "-".
std::string DescriptionOf(const std::string& port) {
    const std::string device = CPortMap::DevicePath(port);
    for (const SerialPortInfo& info : CPortDiscovery::List())
        if (info.strDevice == device || info.strById == port) return info.strDescription;
    return "";
}

}  // namespace

int RunStation(const StationOptions& options, const CImageInfo& image, CConsoleWake& wake) {
    StationOutput output = StationOutput::Plain;
    if (options.bJson) {
        output = StationOutput::JsonLines;
    } else if (options.bQuiet) {
        output = StationOutput::Quiet;
    } else if (IsTerminal(stdout)) {
        output = StationOutput::Table;
    }
    CStationFront front(options, image, output);
    CAdapterWatch adapters;
    if (options.bAllAdapters) {
        adapters.Open();
        for (const SerialPortInfo& info : Adapters(adapters))
            front.Add(info.strById, info.strDescription);
    } else {
        for (const std::string& port : options.ports) front.Add(port, DescriptionOf(port));
    }
    front.MarkStarted();

    if (options.bConfirm) {
        // The operator's word per port, a line at a time; the thread ends with the program.
        std::thread([&front] {
            for (std::string line; std::getline(std::cin, line);) {
                // Trailing spaces or a carriage return would keep a number or name from matching;
                // a line of spaces becomes empty and so goes to every port.
                while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                    line.pop_back();
                front.Confirm(line);
            }
        }).detach();
    }

    int nCancels = 0;
    for (;;) {
        wake.Wait(static_cast<int>(DISPLAY_INTERVAL.count()));
        const int nSeen = wake.Cancels();
        // nCancels is the stage already acted on. Two cancels seen in one pass run both steps in
        // order; a third changes nothing.
        if (nSeen >= 1 && nCancels < 1) front.StopCalling();
        if (nSeen >= 2 && nCancels < 2) front.Cancel();
        nCancels = std::max(nCancels, std::min(nSeen, 2));
        // After the first cancel no port is added, as it would start calling and keep AllFinished
        // from turning true. Known names are skipped, so an adapter that comes back under its old
        // name keeps its slot and counts.
        if (nCancels == 0 && options.bAllAdapters && adapters.Changed()) {
            for (const SerialPortInfo& info : Adapters(adapters))
                if (!front.Has(info.strById)) front.Add(info.strById, info.strDescription);
        }
        front.Show(false);
        if (nCancels > 0 && front.AllFinished()) break;
    }
    // Joined before the totals, so no UnitEnded can still change a counter while Finish adds them
    // up.
    front.JoinAll();
    return front.Finish();
}
