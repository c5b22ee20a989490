# Sourced by the project's scripts: make_image PATH DATA_SIZE writes a valid IRD upgrade code
# file (.auc) of DATA_SIZE random data bytes behind its 64-byte header.

le32() {  # a number as four little-endian bytes
    printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255))
}

make_image() {
    {
        printf '\x00\x25\x21\x04'  # the magic of an IRD upgrade code file
        head -c 24 /dev/zero
        printf "$(le32 "$2")"      # data size at offset 28
        head -c 32 /dev/zero
        head -c "$2" /dev/urandom
    } >"$1"
}
