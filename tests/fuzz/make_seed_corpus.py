#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus (tests/fuzz/corpus/TARGET/NAME): the edge files and
exchanges that the fuzzers start from. Run it again after changing it; the files are committed."""
import os
import shutil
import struct
import sys

AUC, BUC = 0x04212500, 0x04212510
PAYLOAD, MAX_DATA = 1021, 65536 * 1021 - 1
E = dict(CONNECT_REQ=0xE1, CONNECT_ACK=0xE2, HEADER_REQ=0xE3, HEADER_ACK=0xE4, HEADER_NACK=0xE5,
         HEADER_TACK=0xE6, DATA_REQ=0xE7, DATA_ACK=0xE8, DATA_NACK=0xE9, DATA_TACK=0xEA,
         TERM_REQ=0xEB, TERM_FAIL=0xEC, TERM_ACK=0xED, RE_ACK=0xEF)
# The replies target's images, by the index its first byte picks (fuzz_receiver_replies.cpp).
REPLY_SIZES = [0, 1, 1020, 1021, 1022, 2041, 2042, 2043, 4084]


def header(magic, size):
    h = bytearray(range(0xA0, 0xA0 + 64))
    struct.pack_into("<I", h, 0, magic)
    struct.pack_into("<I", h, 28, size)
    return bytes(h)


def data(size, seed=1):
    return bytes((i * 7 + seed * 13 + (i >> 8)) & 0xFF for i in range(size))


def image(size, magic=AUC, actual=None):
    return header(magic, size) + data(size if actual is None else actual)


def packet(payload_bytes, mark=0x47, bad_sum=False):
    payload = payload_bytes.ljust(PAYLOAD, b"\0")
    s = sum(payload) & 0xFFFF
    if bad_sum:
        s ^= 1
    return bytes([mark]) + payload + bytes([s >> 8, s & 0xFF])


def packets_of(size):
    d = data(size)
    return [d[i * PAYLOAD:(i + 1) * PAYLOAD] for i in range(size // PAYLOAD + 1)]


def image_corpus():
    swapped = lambda m: struct.unpack("<I", struct.pack(">I", m))[0]
    c = {
        "empty": b"",
        "one-byte": b"\x00",
        "header-minus-one": header(AUC, 0)[:63],
        "header-only-size-0": header(AUC, 0),
        "boot-size-0": header(BUC, 0),
        "wrong-magic": header(0x12345678, 0),
        "byte-swapped-auc": header(swapped(AUC), 0),
        "byte-swapped-buc": header(swapped(BUC), 0),
        "magic-off-by-one": header(AUC + 1, 0),
        "largest-claim-header-only": header(AUC, MAX_DATA),
        "too-large-claim-header-only": header(AUC, MAX_DATA + 1),
        "claim-ffffffff": header(AUC, 0xFFFFFFFF),
        "claim-wraps-with-header": header(AUC, 0xFFFFFFC0),
        "length-short-by-one-1021": image(1021, actual=1020),
        "length-long-by-one-1021": image(1021, actual=1022),
        "length-long-by-one-2042": image(2042, actual=2043),
    }
    for size in (1, 1020, 1021, 1022, 2042):
        c["size-%d" % size] = image(size)
    c["boot-size-1021"] = image(1021, BUC)
    return c


def replies_corpus():
    def good(n_packets, mask=0):
        s = [E["CONNECT_ACK"], E["HEADER_REQ"], E["HEADER_ACK"]]
        for _ in range(n_packets):
            s += [E["DATA_REQ"], E["DATA_ACK"]]
        return bytes(b & ~mask for b in s + [E["TERM_REQ"]])

    c = {}
    for i, size in enumerate(REPLY_SIZES):
        c["good-%d" % size] = bytes([i, 0]) + good(size // PAYLOAD + 1)
    c["masked-codes-1022"] = bytes([4, 0]) + good(2, 0x20)
    c["early-terminate-after-one-of-two"] = bytes([4, 0]) + bytes(
        [E["CONNECT_ACK"], E["HEADER_REQ"], E["HEADER_ACK"], E["DATA_REQ"], E["DATA_ACK"],
         E["TERM_REQ"]])
    c["terminate-in-connect-wait"] = bytes([1, 0, E["TERM_REQ"]])
    c["fail-terminate-after-data"] = bytes([2, 0]) + good(1)[:-1] + bytes([E["TERM_FAIL"]])
    c["header-nack-then-again"] = bytes([3, 0]) + bytes(
        [E["CONNECT_ACK"], E["HEADER_REQ"], E["HEADER_NACK"], E["HEADER_REQ"], E["HEADER_ACK"],
         E["DATA_REQ"], E["DATA_ACK"], E["DATA_REQ"], E["DATA_ACK"], E["TERM_REQ"]])
    c["data-nack-first-and-last"] = bytes([4, 0]) + bytes(
        [E["CONNECT_ACK"], E["HEADER_REQ"], E["HEADER_ACK"], E["DATA_REQ"], E["DATA_NACK"],
         E["DATA_REQ"], E["DATA_ACK"], E["DATA_REQ"], E["DATA_NACK"], E["DATA_REQ"],
         E["DATA_ACK"], E["TERM_REQ"]])
    c["silence-while-connecting"] = bytes([0, 0, 0, 0, 0]) + good(1)
    c["silence-while-saving"] = bytes([0, 0]) + good(1)[:-1] + bytes(20) + bytes([E["TERM_REQ"]])
    c["retry-limit-unrecognised"] = bytes([3, 0]) + good(0)[:3] + bytes([0x41] * 1502)
    # Stop (low bits 1) and Cancel (2) after k reads (the byte's upper six bits).
    for k in (0, 1, 3, 6, 7, 8):
        c["stop-after-%d-reads" % k] = bytes([4, (k << 2) | 1]) + good(2)
        c["cancel-after-%d-reads" % k] = bytes([4, (k << 2) | 2]) + good(2)
    c["stop-after-terminate-read"] = bytes([1, (8 << 2) | 1]) + good(1)
    return c


def sim_corpus():
    def session(img, pkts, tail=(E["TERM_ACK"],), corrupt=None):
        s = bytes([E["CONNECT_REQ"], E["RE_ACK"]]) + img[:64] + bytes([E["HEADER_TACK"]])
        for i, p in enumerate(pkts):
            s += (corrupt(i, p) if corrupt else packet(p)) + bytes([E["DATA_TACK"]])
        return s + bytes(tail)

    c = {}
    for size in (0, 1, 1020, 1021, 1022, 2042):
        c["session-%d" % size] = b"\x00" + session(image(size), packets_of(size))
    c["masked-replies-1021"] = b"\x01" + session(image(1021), packets_of(1021))
    c["fail-terminate-1"] = b"\x02" + session(image(1), packets_of(1))
    c["header-nacks-then-session"] = b"\x0c" + bytes([E["CONNECT_REQ"], E["RE_ACK"]]) + (
        header(AUC, 1) + bytes([E["HEADER_TACK"]])) * 3 + packet(data(1)) + bytes(
            [E["DATA_TACK"], E["TERM_ACK"]])
    c["nack-packet-0"] = b"\x10" + session(image(1022), [packets_of(1022)[0]] + packets_of(1022))
    c["bad-magic-header"] = b"\x00" + session(header(0x00252104, 1), [])
    c["byte-swapped-boot-header"] = b"\x00" + session(header(0x10252104, 1), [])
    c["largest-claim"] = b"\x00" + session(header(AUC, MAX_DATA), [data(PAYLOAD)], tail=())
    c["too-large-claim"] = b"\x00" + session(header(AUC, MAX_DATA + 1), [])
    c["bad-checksum"] = b"\x00" + session(image(1021), packets_of(1021),
                                          corrupt=lambda i, p: packet(p, bad_sum=True))
    c["bad-mark"] = b"\x00" + session(image(1), packets_of(1),
                                      corrupt=lambda i, p: packet(p, mark=0x48))
    c["fill-byte-not-zero"] = b"\x00" + session(image(1), packets_of(1),
                                                corrupt=lambda i, p: packet(p + b"\x01"))
    c["short-header"] = b"\x00" + bytes([E["CONNECT_REQ"], E["RE_ACK"]]) + header(AUC, 1)[:63]
    c["short-packet"] = b"\x00" + session(image(1), [], tail=()) + packet(data(1))[:1023]
    c["packet-too-many"] = b"\x00" + session(image(1), packets_of(1) * 2)
    c["connect-again-mid-data"] = b"\x00" + session(image(2042), packets_of(2042)[:1], tail=(
        E["CONNECT_REQ"], E["CONNECT_REQ"], E["RE_ACK"]))
    c["cancel-mid-data"] = b"\x00" + session(image(2042), packets_of(2042)[:1], tail=(
        E["TERM_ACK"],))
    return c


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for target, files in (("fuzz_image_load", image_corpus()),
                          ("fuzz_receiver_replies", replies_corpus()),
                          ("fuzz_sim_frames", sim_corpus())):
        d = os.path.join(root, target)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for name, content in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(content)
        print("%s: %d files" % (target, len(files)), file=sys.stderr)


if __name__ == "__main__":
    main()
