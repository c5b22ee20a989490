#pragma once
// CLineDecoder: names what the link's tap saw, as TransferEvents. The host hands each code to
// the link in one Write of one byte, the header in one of 64 and each packet in one of 1024,
// so on the sending side the size of a Write says what it carries; any other size is a write
// the link cut short. A packet's index is the engine's: the tap runs inside the write, before
// the engine moves its index on (CDownloader::SetLinkTap). Every byte received is one event,
// named as the engine reads it (ORed with CMD_RECEIVED_MASK) with the byte as it came.
//
// Thread safety: Decode only reads its arguments; call it from the tap on any thread.

#include <cstdint>
#include <vector>

#include "serial/com_port.h"
#include "transfer_event.h"

class CLineDecoder {
public:
    // The engine's view at the moment of the tap.
    struct Context {
        std::uint32_t nPacketIndex = 0;
        std::uint32_t nLastPacket = 0;
        std::uint32_t nDataSize = 0;
    };

    static std::vector<TransferEvent> Decode(CComPort::TapDirection direction,
                                             const std::uint8_t* bytes, unsigned count,
                                             const Context& context);
};
