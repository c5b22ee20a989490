# Sourced by the project's scripts: make_image PATH DATA_SIZE [SEED] writes a valid IRD upgrade
# code file (.auc) of DATA_SIZE pseudo-random data bytes behind its 64-byte header. The same
# seed makes the same image, so a failed run can be replayed byte for byte.

le32() {  # a number as four little-endian bytes
    printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255))
}

make_image() {
    {
        printf '\x00\x25\x21\x04'  # the magic of an IRD upgrade code file
        head -c 24 /dev/zero
        printf "$(le32 "$2")"      # data size at offset 28
        head -c 32 /dev/zero
        # A 32-bit congruential stream: exact in awk's doubles, the same in every awk.
        LC_ALL=C awk -v n="$2" -v x="${3:-1}" 'BEGIN {
            for (i = 0; i < n; i++) { x = (x * 69069 + 1) % 4294967296; printf "%c", int(x / 16777216) }
        }'
    } >"$1"
}
