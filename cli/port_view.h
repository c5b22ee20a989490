#pragma once
// CPortView: what the sender knows of one port's transfer, built from its TransferEvents alone:
// totals, status, the packets written and acknowledged, the retries and their kinds, timings.
// The formatters write from it; none of them keeps counters of its own.
//
// Thread safety: none; the reporter updates each view under its lock and hands copies on.

#include <cstdint>
#include <string>
#include <utility>

#include "session/transfer_event.h"

class CPortView {
public:
    explicit CPortView(std::string strName = {}) : strPort(std::move(strName)) {}

    // Takes in one event of this port.
    void Update(const TransferEvent& event);

    // Acknowledged data bytes a second since the header went out (resent packets add
    // nothing), 0 before.
    double Throughput(std::int64_t nNowMicros) const;
    // Since the receiver confirmed the connection; 0 when it never did.
    std::int64_t ElapsedMicros(std::int64_t nNowMicros) const;
    // Waits that ended with nothing at all: retries an unrecognised byte does not explain.
    std::uint32_t SilentWaits() const;
    bool Ended() const { return nEndMicros >= 0; }

    std::string strPort;
    std::string strStatus;
    std::string strExpected;
    std::string strOutcome;      // the text of the outcome, once the transfer ended
    std::string strOutcomeWord;  // "success", "no_response", ... once the transfer ended
    std::uint32_t nTotalBytes = 0;
    std::uint32_t nPackets = 0;
    std::uint32_t nPacketsSent = 0;  // packets of the image written so far (a bar's worth)
    std::uint64_t nBytesSent = 0;    // data bytes in those packets
    std::uint32_t nPacketsAcked = 0;
    std::uint64_t nBytesAcked = 0;      // data bytes in the packets the receiver acknowledged
    std::uint32_t nPacketsWritten = 0;  // packet writes, resends included
    std::uint32_t nNacks = 0;           // packets and headers the receiver refused
    std::uint32_t nUnknownBytes = 0;    // bytes that were no receiver code
    std::uint32_t nConnectRequests = 0;
    std::uint32_t nRetry = 0;  // the current run of failed steps
    std::uint32_t nRetryTotal = 0;
    int nUnknownByte = -1;           // the last byte that was no receiver code
    bool bAnswered = false;          // the receiver answered a connect request
    bool bComplete = false;          // the outcome: the whole image was acknowledged
    std::int64_t nClockMicros = -1;  // the elapsed clock started (receiver confirmed)
    std::int64_t nDataMicros = -1;   // the header went out: the data phase begins
    std::int64_t nEndMicros = -1;
    int nExitStatus = -1;

private:
    std::uint32_t m_nLastPacketBytes = 0;  // data bytes in the packet written last
    std::uint32_t m_nLastPacketIndex = 0;
};
