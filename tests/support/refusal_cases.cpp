/*
 * Builds the table of images that must be refused, pairing a function that writes each file with
 * the message expected for it. The table is a local static, made at the first call and shared by
 * reference afterwards; no file is written until a case's make is called.
 */
#include "refusal_cases.h"

#include "transfer/messages.h"
#include "transfer/protocol.h"

namespace {

std::vector<std::uint8_t> Bytes(std::uint32_t n) {
    return CTestImages::Pattern(n);
}

}  // namespace

const std::vector<RefusalCase>& ImageRefusalCases() {
    static const std::vector<RefusalCase> cases = {
        {"empty", [](CTestImages& i) { return i.WriteRaw("empty.auc", {}); }, MSG_READ_ERROR},
        {"shorter_than_header", [](CTestImages& i) { return i.WriteRaw("short.auc", Bytes(63)); },
         MSG_READ_ERROR},
        {"byte_swapped_magic",
         [](CTestImages& i) {
             auto h = CTestImages::Header(MAGIC_IRD_UPGRADE, 10);
             // Only the first four header bytes change, and the data still has the 10 bytes the
             // header was made for, so the size gives no reason for refusal.
             h[0] = 0x04, h[1] = 0x21, h[2] = 0x25, h[3] = 0x00;
             return i.Write("swapped.auc", h, Bytes(10));
         },
         MSG_BAD_MAGIC},
        {"one_byte_long",
         [](CTestImages& i) {
             // The header is made for 100 data bytes and 101 follow; the next case has 99, so both
             // sides of an exact match are covered.
             return i.Write("long.auc", CTestImages::Header(MAGIC_IRD_UPGRADE, 100), Bytes(101));
         },
         MSG_BAD_SIZE},
        {"one_byte_short",
         [](CTestImages& i) {
             return i.Write("shortdata.auc", CTestImages::Header(MAGIC_BOOT_UPGRADE, 100),
                            Bytes(99));
         },
         MSG_BAD_SIZE},
        {"too_large_for_16_bit_packet_index",
         [](CTestImages& i) {
             // One byte above the limit is the smallest size that must be refused as too large.
             return i.WriteSparse("huge.auc", MAGIC_IRD_UPGRADE, MAX_IMAGE_DATA_SIZE + 1);
         },
         MSG_TOO_LARGE},
    };
    return cases;
}
