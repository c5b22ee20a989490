/*
 * Turns a control id into sample strings built from the transfer limits, so a changed limit
 * carries through to the widths without editing this switch.
 */
#include "widest_texts.h"

#include "resource.h"
#include "transfer/protocol.h"
#include "transfer/upgrade_image.h"

std::vector<std::string> CWidestTexts::For(int nId) {
    switch (nId) {
        case IDC_TOTAL_BYTES:
        case IDC_SENT_BYTES:
            return {std::to_string(MAX_IMAGE_DATA_SIZE)};
        case IDC_PACKETS:
            return {std::to_string(MAX_PACKET_COUNT)};
        case IDC_EXPECTED:
        case IDC_ELAPSED:
            return {FormatMinutesSeconds(ExpectedSeconds(MAX_IMAGE_DATA_SIZE))};
        case IDC_RETRY:
            // The count goes one past the limit before the transfer gives up.
            return {std::to_string(MAX_RETRY + 1)};
        case IDC_ACK:
            // Both have four characters, but digits and letters can differ in width, so the font
            // decides which is wider.
            return {"0x00", "0xff"};
        default:
            return {};
    }
}
