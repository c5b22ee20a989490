/*
 * Turns one tapped read or write into events and keeps no state between calls. Received bytes
 * become one event each, while a write becomes a single event whose kind follows from its size,
 * with the packet's index and length worked out from the caller's context.
 */
#include "line_decoder.h"

#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"

std::vector<TransferEvent> CLineDecoder::Decode(CComPort::TapDirection direction,
                                                const std::uint8_t* bytes, unsigned count,
                                                const Context& context) {
    std::vector<TransferEvent> events;
    // An empty write would otherwise reach the last branch, which reads bytes[0].
    if (count == 0) return events;
    if (direction == CComPort::TapDirection::Received) {
        events.resize(count);
        for (unsigned i = 0; i < count; ++i) {
            events[i].nKind = TransferEvent::EVENT_RECEIVED;
            events[i].nRaw = bytes[i];
            events[i].nCode = bytes[i] | CMD_RECEIVED_MASK;
        }
        return events;
    }

    TransferEvent event;
    if (count == 1) {
        event.nKind = TransferEvent::EVENT_SENT;
        event.nCode = bytes[0];
    } else if (count == IMAGE_HEADER_SIZE) {
        event.nKind = TransferEvent::EVENT_HEADER;
        event.nLength = count;
        event.nMagic = ReadLe32(bytes + IMAGE_MAGIC_OFFSET);
        event.nTotalBytes = ReadLe32(bytes + IMAGE_SIZE_OFFSET);
    } else if (count == DATA_PACKET_SIZE) {
        event.nKind = TransferEvent::EVENT_PACKET;
        event.nPacket = context.nPacketIndex;
        event.nLength = DATA_PAYLOAD_SIZE;
        // The product is 64 bits wide so it cannot wrap. If index 3 is the last and the data fills
        // exactly three payloads, before equals nDataSize and the length is 0.
        if (context.nPacketIndex == context.nLastPacket) {
            // The final packet carries what is left of the image, which may be nothing.
            const std::uint64_t before = std::uint64_t{context.nPacketIndex} * DATA_PAYLOAD_SIZE;
            event.nLength = before < context.nDataSize
                                ? static_cast<std::uint32_t>(context.nDataSize - before)
                                : 0;
        }
        // High byte first, unlike the header's little-endian fields: 0x12 then 0x34 gives 0x1234.
        event.nChecksum =
            std::uint32_t{bytes[DATA_CHECKSUM_OFFSET]} << 8 | bytes[DATA_CHECKSUM_OFFSET + 1];
    } else {
        event.nKind = TransferEvent::EVENT_SHORT;
        event.nLength = count;
        event.nCode = bytes[0];
    }
    events.push_back(event);
    return events;
}
