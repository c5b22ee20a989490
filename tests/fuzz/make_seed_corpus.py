#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus (tests/fuzz/corpus/TARGET/NAME): the edge files and
exchanges that the fuzzers start from. Run it again after changing it or the control codes; the
files are committed.
  --check  write nothing; fail if the committed corpus is not what this would write
  --codes  print the control codes as read from transfer/protocol.h, "0xE1 CMD_CONNECT_REQ Host"
"""
import filecmp
import os
import re
import shutil
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROTOCOL_H = os.path.join(HERE, "..", "..", "transfer", "protocol.h")
AUC, BUC = 0x04212500, 0x04212510
PAYLOAD, MAX_DATA = 1021, 65536 * 1021 - 1


def read_codes(path=PROTOCOL_H):
    """The rows of CONTROL_CODES as (value, name, sender). Any line of the table that is not a
    row stops the script: a row it could not read would silently leave a code out."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"CONTROL_CODES\[\] = \{\n(.*?)\n\};", text, re.S)
    if not m:
        sys.exit("%s: no CONTROL_CODES table" % path)
    row = re.compile(r'\s*\{(0x[0-9A-Fa-f]{2}), "(CMD_\w+)",\s*CodeSender::(Host|Receiver)\},'
                     r"\s*(//.*)?$")
    codes = []
    for line in m.group(1).split("\n"):
        r = row.match(line)
        if not r:
            sys.exit("%s: not a CONTROL_CODES row: %r" % (path, line))
        codes.append((int(r.group(1), 16), r.group(2), r.group(3)))
    return codes


# The codes by name without the CMD_ prefix: E["DATA_REQ"].
E = {name[len("CMD_"):]: value for value, name, _ in read_codes()}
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
        return bytes(b & ~mask for b in s + [E["TERMINATE_REQ"]])

    c = {}
    for i, size in enumerate(REPLY_SIZES):
        c["good-%d" % size] = bytes([i, 0]) + good(size // PAYLOAD + 1)
    c["masked-codes-1022"] = bytes([4, 0]) + good(2, 0x20)
    c["early-terminate-after-one-of-two"] = bytes([4, 0]) + bytes(
        [E["CONNECT_ACK"], E["HEADER_REQ"], E["HEADER_ACK"], E["DATA_REQ"], E["DATA_ACK"],
         E["TERMINATE_REQ"]])
    c["terminate-in-connect-wait"] = bytes([1, 0, E["TERMINATE_REQ"]])
    c["fail-terminate-after-data"] = bytes([2, 0]) + good(1)[:-1] + bytes([E["TERMINATE_FAIL_REQ"]])
    c["header-nack-then-again"] = bytes([3, 0]) + bytes(
        [E["CONNECT_ACK"], E["HEADER_REQ"], E["HEADER_NACK"], E["HEADER_REQ"], E["HEADER_ACK"],
         E["DATA_REQ"], E["DATA_ACK"], E["DATA_REQ"], E["DATA_ACK"], E["TERMINATE_REQ"]])
    c["data-nack-first-and-last"] = bytes([4, 0]) + bytes(
        [E["CONNECT_ACK"], E["HEADER_REQ"], E["HEADER_ACK"], E["DATA_REQ"], E["DATA_NACK"],
         E["DATA_REQ"], E["DATA_ACK"], E["DATA_REQ"], E["DATA_NACK"], E["DATA_REQ"],
         E["DATA_ACK"], E["TERMINATE_REQ"]])
    c["silence-while-connecting"] = bytes([0, 0, 0, 0, 0]) + good(1)
    c["silence-while-saving"] = bytes([0, 0]) + good(1)[:-1] + bytes(20) + bytes(
        [E["TERMINATE_REQ"]])
    c["retry-limit-unrecognised"] = bytes([3, 0]) + good(0)[:3] + bytes([0x41] * 1502)
    # Stop (low bits 1) and Cancel (2) after k reads (the byte's upper six bits).
    for k in (0, 1, 3, 6, 7, 8):
        c["stop-after-%d-reads" % k] = bytes([4, (k << 2) | 1]) + good(2)
        c["cancel-after-%d-reads" % k] = bytes([4, (k << 2) | 2]) + good(2)
    c["stop-after-terminate-read"] = bytes([1, (8 << 2) | 1]) + good(1)
    return c


def sim_corpus():
    call = bytes([E["CONNECT_REQ"], E["CONNECT_RE_ACK"]])

    def session(img, pkts, tail=(E["TERMINATE_ACK"],), corrupt=None):
        s = call + img[:64] + bytes([E["HEADER_TRANSFER_ACK"]])
        for i, p in enumerate(pkts):
            s += (corrupt(i, p) if corrupt else packet(p)) + bytes([E["DATA_TRANSFER_ACK"]])
        return s + bytes(tail)

    c = {}
    for size in (0, 1, 1020, 1021, 1022, 2042):
        c["session-%d" % size] = b"\x00" + session(image(size), packets_of(size))
    c["masked-replies-1021"] = b"\x01" + session(image(1021), packets_of(1021))
    c["fail-terminate-1"] = b"\x02" + session(image(1), packets_of(1))
    c["header-nacks-then-session"] = b"\x0c" + call + (
        header(AUC, 1) + bytes([E["HEADER_TRANSFER_ACK"]])) * 3 + packet(data(1)) + bytes(
            [E["DATA_TRANSFER_ACK"], E["TERMINATE_ACK"]])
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
    c["short-header"] = b"\x00" + call + header(AUC, 1)[:63]
    c["short-packet"] = b"\x00" + session(image(1), [], tail=()) + packet(data(1))[:1023]
    c["packet-too-many"] = b"\x00" + session(image(1), packets_of(1) * 2)
    c["connect-again-mid-data"] = b"\x00" + session(image(2042), packets_of(2042)[:1], tail=(
        E["CONNECT_REQ"], E["CONNECT_REQ"], E["CONNECT_RE_ACK"]))
    c["cancel-mid-data"] = b"\x00" + session(image(2042), packets_of(2042)[:1], tail=(
        E["TERMINATE_ACK"],))
    return c


def write_corpus(root, quiet=False):
    for target, files in (("fuzz_image_load", image_corpus()),
                          ("fuzz_receiver_replies", replies_corpus()),
                          ("fuzz_sim_frames", sim_corpus())):
        d = os.path.join(root, target)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for name, content in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(content)
        if not quiet:
            print("%s: %d files" % (target, len(files)), file=sys.stderr)


def differences(a, b):
    """Paths under a and b that are only in one of them or differ in content."""
    cmp = filecmp.dircmp(a, b)
    out = [os.path.join(a, n) for n in cmp.left_only] + [os.path.join(b, n) for n in cmp.right_only]
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    out += [os.path.join(b, n) for n in mismatch + errors]
    for sub in cmp.common_dirs:
        out += differences(os.path.join(a, sub), os.path.join(b, sub))
    return out


def main():
    root = os.path.join(HERE, "corpus")
    if "--codes" in sys.argv[1:]:
        for value, name, sender in read_codes():
            print("0x%02X %s %s" % (value, name, sender))
    elif "--check" in sys.argv[1:]:
        with tempfile.TemporaryDirectory() as fresh:
            write_corpus(fresh, quiet=True)
            stale = differences(fresh, root)
        if stale:
            sys.exit("the committed seed corpus is not what %s writes now; run it again:\n  %s"
                     % (os.path.basename(__file__), "\n  ".join(sorted(stale))))
    else:
        write_corpus(root)


if __name__ == "__main__":
    main()
