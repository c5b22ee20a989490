#pragma once
// One thing that happened on one port's transfer, as a port session reports it to its front
// end (ISessionSink). Filled by CSessionOwner from the engine's owner calls, by CLineDecoder
// from the bytes that crossed the line and by CPortSession itself (start, outcome).

#include <cstdint>
#include <string>

struct TransferEvent {
    enum Kind {
        EVENT_START,     // the run begins on this port: strText the file, strDetail its SHA-256
        EVENT_TOTALS,    // the image was accepted: nTotalBytes, nPackets, strText (expected time)
        EVENT_STATUS,    // the status text changed: strText
        EVENT_CLOCK,     // the receiver confirmed the connection; the elapsed clock starts
        EVENT_RECEIVED,  // a byte came from the receiver: nCode (after the mask), nRaw
        EVENT_SENT,      // a one-byte write, a code or not: nCode
        EVENT_HEADER,    // the 64-byte header was written: nMagic, nTotalBytes (its data size)
        EVENT_PACKET,    // a data packet was written: nPacket (its index), nLength, nChecksum
        EVENT_SHORT,     // a write cut short (none of the above sizes): nLength bytes, nCode first
        EVENT_RETRY,     // a failed step was counted: nRetry
        EVENT_MESSAGE,   // a message box: strText, strDetail, bRefusal
        EVENT_OUTCOME,   // the transfer ended: nExitStatus, strText, strWord, bComplete,
                         // nPacketsAcked of nPackets
    };

    Kind nKind = EVENT_STATUS;
    std::int64_t nMicros = 0;  // on the front end's clock (ISessionSink::Micros)
    std::string strText{};
    std::string strDetail{};
    int nCode = 0;
    int nRaw = 0;
    std::uint32_t nMagic = 0;
    std::uint32_t nPacket = 0;
    std::uint32_t nLength = 0;
    std::uint32_t nChecksum = 0;
    std::uint32_t nRetry = 0;
    std::uint32_t nTotalBytes = 0;
    std::uint32_t nPackets = 0;
    std::uint32_t nPacketsAcked = 0;
    std::string strWord{};   // EVENT_OUTCOME: one word for the outcome ("success", ...)
    int nExitStatus = -1;    // EVENT_OUTCOME: the port's exit status
    bool bComplete = false;  // outcome: the receiver acknowledged the whole image
    bool bNew = false;       // EVENT_STATUS: the text was not seen before in this transfer
    bool bRefusal = false;   // EVENT_MESSAGE: it refuses the run (goes to the error stream)
};
