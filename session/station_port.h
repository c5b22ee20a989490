#pragma once
// CStationPort: one port of a production station, for ever until stopped: call until a unit
// answers, run its transfer, hand its outcome to the front end (which records and shows it),
// then wait until the unit has been swapped before calling for the next.
//
// The swap rule: a unit that stays on the line must never be flashed twice in a row. After a
// transfer the port keeps calling the line with connect requests but confirms no answer; the
// unit counts as gone once nothing at all has been heard for the swap gap. A unit that stays
// keeps answering and so is never called for a transfer again; the operator leaves the line
// empty for the swap gap between two units. With confirm, the operator also says per port
// that the next unit is on (Confirm) before the port calls for it.
//
// An adapter unplugged while the port is idle leaves the port unplugged (the front end shows
// its slot greyed) until the device is back; one unplugged in the middle of a transfer ends it
// as the link reports, and that unit's outcome goes to the front end like any other.
//
// Thread contract: Start, StopCalling, CancelTransfer, Confirm, Join and the accessors from the
// front end's thread. The port runs on a thread of its own, which is the engine's
// user-interface thread; the sink is called from it and from the engine's worker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "session_sink.h"
#include "transfer_event.h"

class CLoadedImage;
class CPortSession;

// Where a station port is in its round.
enum class StationPhase {
    Calling,      // calling for a unit (the engine's connect requests)
    Transfer,     // a unit answered: its transfer runs
    Result,       // the unit's outcome is shown; waiting for it to leave the line
    AwaitingKey,  // the line is empty; with confirm, waiting for the operator
    Unplugged,    // the adapter is gone; its slot waits for it to come back
    Stopped,      // no more units on this port
};

// What a station front end is told by its ports.
class IStationSink {
public:
    virtual ~IStationSink() = default;
    // An event of the unit on slot nSlot (nUnit from 1). Any thread; must not wait.
    virtual void Event(int nSlot, int nUnit, TransferEvent event) = 0;
    virtual std::int64_t Micros() const = 0;
    // The port's thread: its phase changed.
    virtual void Phase(int nSlot, StationPhase phase) = 0;
    // The port's thread: a unit answered and its transfer runs.
    virtual void UnitStarted(int nSlot, int nUnit) = 0;
    // The port's thread: the unit's transfer ended (session concluded, outcome reported). The
    // port calls for no further unit until this returns: the front end records the unit here.
    virtual void UnitEnded(int nSlot, int nUnit, const CPortSession& session) = 0;
};

class CStationPort : private ISessionSink {
public:
    struct Settings {
        double swapGapSeconds = 3;
        bool bConfirm = false;
        // The image read once for every port and unit (null: each transfer reads the file).
        std::shared_ptr<const CLoadedImage> image;
    };

    CStationPort(int nSlot, std::string strPort, std::string strFile, std::string strDigest,
                 IStationSink& sink, Settings settings);
    ~CStationPort() override;
    CStationPort(const CStationPort&) = delete;
    CStationPort& operator=(const CStationPort&) = delete;

    void Start();
    // No new unit: a call nobody has answered ends, a running transfer goes on to its end.
    void StopCalling();
    // A running transfer ends now, with the terminate byte.
    void CancelTransfer();
    // The operator says the next unit is on (with confirm).
    void Confirm();
    // Waits for the port's thread to end (after StopCalling).
    void Join();

    bool Finished() const { return m_bFinished.load(); }
    StationPhase CurrentPhase() const { return m_phase.load(); }
    const std::string& Port() const { return m_strPort; }

private:
    // ISessionSink, for the unit's session.
    void Report(int nIndex, TransferEvent event) override;
    std::int64_t Micros() const override;
    void LineOpened(int, std::intptr_t) override {}
    void LineReleased(int) override {}
    void LineEnded(int) override;
    void TerminateSent(int) override {}
    std::timed_mutex& LineLock(int) override { return m_lineLock; }

    void Run();
    void SetPhase(StationPhase phase);
    // One unit: called, transferred, handed over. false when no unit answered (stopped, or
    // the line would not open).
    bool OneUnit();
    // Until the unit on the line has gone (and, with confirm, the operator said so). false when
    // stopped meanwhile.
    bool AwaitSwap();
    // While the adapter is gone. false when stopped meanwhile.
    bool AwaitAdapter();
    bool Present() const;
    // Sleeps up to timeout, or until woken (an end, a stop, a key).
    void Sleep(std::chrono::milliseconds timeout);

    const int m_nSlot;
    const std::string m_strPort;
    const std::string m_strFile;
    const std::string m_strDigest;
    IStationSink& m_sink;
    const Settings m_settings;
    int m_nUnit = 0;  // the unit on the line, or the last one
    std::timed_mutex m_lineLock;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bWoken = false;  // under m_mutex
    std::atomic<bool> m_bStopCalling{false};
    std::atomic<bool> m_bCancel{false};
    std::atomic<bool> m_bConfirmed{false};
    std::atomic<bool> m_bFinished{false};
    std::atomic<StationPhase> m_phase{StationPhase::Calling};
    std::thread m_thread;
};
