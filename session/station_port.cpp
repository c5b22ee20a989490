#include "station_port.h"

#include <cstdio>
#include <utility>

#include "exit_status.h"
#include "port_advice.h"
#include "port_session.h"
#include "serial/com_port.h"
#include "transfer/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a port looks at its line while a transfer runs (its node, a stop) besides the
// session's own wake-ups, and at an unplugged adapter's place.
constexpr auto LOOK_INTERVAL = 250ms;
constexpr auto ADAPTER_INTERVAL = 1s;
// While waiting for a unit to leave, a connect request this often: a unit still on the line
// answers it (and is not confirmed), an empty line stays silent. Slow enough to cost nothing.
constexpr auto PROBE_INTERVAL = 250ms;

}  // namespace

CStationPort::CStationPort(int nSlot, std::string strPort, std::string strFile,
                           std::string strDigest, IStationSink& sink, Settings settings)
    : m_nSlot(nSlot),
      m_strPort(std::move(strPort)),
      m_strFile(std::move(strFile)),
      m_strDigest(std::move(strDigest)),
      m_sink(sink),
      m_settings(settings) {}

CStationPort::~CStationPort() {
    StopCalling();
    Join();
}

void CStationPort::Start() {
    m_thread = std::thread(&CStationPort::Run, this);
}

void CStationPort::StopCalling() {
    m_bStopCalling = true;
    LineEnded(0);
}

void CStationPort::CancelTransfer() {
    m_bCancel = true;
    StopCalling();
}

void CStationPort::Confirm() {
    m_bConfirmed = true;
    LineEnded(0);
}

void CStationPort::Join() {
    if (m_thread.joinable()) m_thread.join();
}

void CStationPort::Report(int, TransferEvent event) {
    m_sink.Event(m_nSlot, m_nUnit, std::move(event));
}

std::int64_t CStationPort::Micros() const {
    return m_sink.Micros();
}

void CStationPort::LineEnded(int) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bWoken = true;
    m_cv.notify_all();
}

void CStationPort::Sleep(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, timeout, [this] { return m_bWoken; });
    m_bWoken = false;
}

void CStationPort::SetPhase(StationPhase phase) {
    if (m_phase.exchange(phase) != phase) m_sink.Phase(m_nSlot, phase);
}

bool CStationPort::Present() const {
    std::string detail;
    return !CPortAdvice::Vanished(m_strPort, detail);
}

void CStationPort::Run() {
    m_sink.Phase(m_nSlot, StationPhase::Calling);
    bool bUnitOnLine = false;  // a unit was flashed and has not been seen to go
    while (!m_bStopCalling) {
        if (!Present()) {
            if (!AwaitAdapter()) break;
            continue;
        }
        if (bUnitOnLine) {
            if (!AwaitSwap()) break;
            bUnitOnLine = false;
            continue;
        }
        if (OneUnit()) bUnitOnLine = true;
    }
    SetPhase(StationPhase::Stopped);
    m_bFinished = true;
}

bool CStationPort::AwaitAdapter() {
    SetPhase(StationPhase::Unplugged);
    while (!m_bStopCalling) {
        if (Present()) return true;
        Sleep(ADAPTER_INTERVAL);
    }
    return false;
}

bool CStationPort::OneUnit() {
    SetPhase(StationPhase::Calling);
    ++m_nUnit;
    CPortSession session(m_nSlot, m_strPort, m_strFile, *this, {});
    bool bStarted = false;
    if (session.Open(m_strDigest) && session.Start(m_settings.image)) {
        bool bBegun = false;
        bool bCancelled = false;
        const auto since = Clock::now();
        for (;;) {
            if (!bBegun && session.Answered()) {
                bBegun = true;
                SetPhase(StationPhase::Transfer);
                m_sink.UnitStarted(m_nSlot, m_nUnit);
            }
            // An adapter pulled while its line is called: its slot waits for it. One pulled
            // in the middle of a transfer is the link's to end.
            if (m_bStopCalling || !Present()) session.StopCalling();
            if (m_bCancel && !bCancelled) {
                bCancelled = true;
                session.Cancel();
            }
            const CPortSession::Look look = session.Service(since);
            if (!look.bRunning) break;
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(LOOK_INTERVAL);
            if (look.dueIn >= 0)
                wait = std::min(wait, std::chrono::milliseconds(
                                          static_cast<long long>(look.dueIn * 1000.0) + 1));
            Sleep(wait);
        }
        bStarted = bBegun || session.Answered();
    }
    session.Conclude();
    if (bStarted) m_sink.UnitEnded(m_nSlot, m_nUnit, session);
    session.Release();
    if (!bStarted) {
        // Nobody answered: this unit number is still to come.
        --m_nUnit;
        // A line that would not open is looked at again in a moment (an adapter on its way).
        if (!m_bStopCalling && session.Status() == EXIT_PORT_UNUSABLE) Sleep(ADAPTER_INTERVAL);
    }
    return bStarted;
}

bool CStationPort::AwaitSwap() {
    SetPhase(StationPhase::Result);
    CComPort probe;
    probe.SetMessageHandler([](const std::string&, const std::string&) {});
    char settings[32];
    std::snprintf(settings, sizeof settings, LINE_SETTINGS_FORMAT, LINE_BAUD_RATE);
    const auto gap = std::chrono::duration<double>(m_settings.swapGapSeconds);
    auto heard = Clock::now();
    while (!m_bStopCalling) {
        if (!Present()) {
            probe.Close();
            if (!AwaitAdapter()) return false;
            SetPhase(StationPhase::Result);
            heard = Clock::now();
        }
        if (probe.State() != CComPort::HandleState::Open) probe.Open(m_strPort.c_str(), settings);
        if (probe.State() == CComPort::HandleState::Open) {
            probe.WriteChar(CMD_CONNECT_REQ);
            unsigned char byte = 0;
            while (probe.ReadChar(&byte)) heard = Clock::now();
        }
        if (Clock::now() - heard >= gap) break;
        Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(PROBE_INTERVAL));
    }
    probe.Close();
    if (m_bStopCalling) return false;
    if (!m_settings.bConfirm) return true;
    SetPhase(StationPhase::AwaitingKey);
    m_bConfirmed = false;
    while (!m_bStopCalling && !m_bConfirmed) Sleep(ADAPTER_INTERVAL);
    return !m_bStopCalling;
}
