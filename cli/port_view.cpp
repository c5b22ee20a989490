/*
 * Folds the events of one transfer into running figures and derives rate, elapsed time and silent
 * waits from them. Update is the only writer here; the other methods just read what it has stored,
 * taking the current time from the caller. A negative time means that the moment has not come yet,
 * and once the outcome sets the end time, rate and elapsed time stop following the clock.
 */
#include "port_view.h"

#include <algorithm>

#include "transfer/code_names.h"
#include "transfer/protocol.h"

void CPortView::Update(const TransferEvent& event) {
    switch (event.nKind) {
        case TransferEvent::EVENT_START:
            break;
        case TransferEvent::EVENT_TOTALS:
            nTotalBytes = event.nTotalBytes;
            nPackets = event.nPackets;
            strExpected = event.strText;
            break;
        case TransferEvent::EVENT_STATUS:
            strStatus = event.strText;
            break;
        case TransferEvent::EVENT_CLOCK:
            nClockMicros = event.nMicros;
            bAnswered = true;
            break;
        case TransferEvent::EVENT_RECEIVED:
            // Such a byte is counted apart and leaves the case early, so it cannot touch the
            // acknowledgement or refusal counts.
            if (!IsReceiverCode(static_cast<std::uint8_t>(event.nCode))) {
                nUnknownByte = event.nCode;
                ++nUnknownBytes;
                break;
            }
            if (event.nCode == CMD_CONNECT_ACK) bAnswered = true;
            if (event.nCode == CMD_DATA_NACK || event.nCode == CMD_HEADER_NACK) ++nNacks;
            // An acknowledgement is credited to the packet written last. With index 2 and 100
            // bytes, 3 packets and two full payloads plus 100 bytes count as acknowledged; a
            // repeated acknowledgement changes nothing, since 3 is not above 3.
            if (event.nCode == CMD_DATA_ACK && nPacketsWritten > 0 &&
                m_nLastPacketIndex + 1 > nPacketsAcked) {
                nPacketsAcked = m_nLastPacketIndex + 1;
                nBytesAcked =
                    std::uint64_t{m_nLastPacketIndex} * DATA_PAYLOAD_SIZE + m_nLastPacketBytes;
            }
            break;
        case TransferEvent::EVENT_HEADER:
            // A header sent again starts the data from its first packet.
            if (nDataMicros < 0) nDataMicros = event.nMicros;
            // The progress counters restart, but nDataMicros keeps the time of the first header,
            // so time lost to a repeat lowers the rate.
            nPacketsSent = 0;
            nBytesSent = 0;
            // The receiver starts its image again from it, and so does the engine's count.
            nPacketsAcked = 0;
            nBytesAcked = 0;
            break;
        case TransferEvent::EVENT_PACKET:
            nPacketsSent = event.nPacket + 1;
            nBytesSent = std::uint64_t{event.nPacket} * DATA_PAYLOAD_SIZE + event.nLength;
            m_nLastPacketIndex = event.nPacket;
            m_nLastPacketBytes = event.nLength;
            // Counts every write, repeats included, whereas nPacketsSent follows the packet's
            // index.
            ++nPacketsWritten;
            nRetry = 0;
            break;
        case TransferEvent::EVENT_RETRY:
            nRetry = event.nRetry;
            nRetryTotal++;
            break;
        case TransferEvent::EVENT_SENT:
            if (event.nCode == CMD_CONNECT_REQ) ++nConnectRequests;
            nRetry = 0;
            break;
        case TransferEvent::EVENT_SHORT:
            break;  // no packet reached the line whole
        case TransferEvent::EVENT_MESSAGE:
            break;
        case TransferEvent::EVENT_OUTCOME:
            nEndMicros = event.nMicros;
            nExitStatus = event.nExitStatus;
            // An empty text keeps the earlier outcome text; the word and the completion flag are
            // replaced regardless.
            if (!event.strText.empty()) strOutcome = event.strText;
            strOutcomeWord = event.strWord;
            bComplete = event.bComplete;
            // Without a packet count in the event, the figures gathered from acknowledgements
            // stand.
            if (event.nPackets > 0) {
                nPacketsAcked = event.nPacketsAcked;
                nPackets = event.nPackets;
                // The bytes go with the engine's count, so that no two figures disagree: every
                // packet but the final one carries a whole payload.
                nBytesAcked = nPacketsAcked >= nPackets
                                  ? nTotalBytes
                                  : std::uint64_t{nPacketsAcked} * DATA_PAYLOAD_SIZE;
            }
            break;
    }
}

// Acknowledged bytes per second since the first header: 5000 bytes over 2,000,000 microseconds
// give 2500. A span of zero or less gives 0 rather than a division by zero.
double CPortView::Throughput(std::int64_t nNowMicros) const {
    if (nDataMicros < 0 || nBytesAcked == 0) return 0;
    const std::int64_t nEnd = nEndMicros >= 0 ? nEndMicros : nNowMicros;
    const std::int64_t nSpan = nEnd - nDataMicros;
    return nSpan > 0 ? static_cast<double>(nBytesAcked) * 1e6 / static_cast<double>(nSpan) : 0;
}

// Counts from the clock event, not from the header as Throughput does.
std::int64_t CPortView::ElapsedMicros(std::int64_t nNowMicros) const {
    if (nClockMicros < 0) return 0;
    return (nEndMicros >= 0 ? nEndMicros : nNowMicros) - nClockMicros;
}

// Takes the retries that unknown bytes may account for off the total: 5 retries and 2 such bytes
// leave 3. The comparison comes first because an unsigned result cannot go below zero.
std::uint32_t CPortView::SilentWaits() const {
    return nRetryTotal > nUnknownBytes ? nRetryTotal - nUnknownBytes : 0;
}
