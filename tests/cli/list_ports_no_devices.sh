#!/usr/bin/env bash
# quorvel-send --list-ports on a machine without serial devices: in a private mount namespace the
# kernel's device classes are hidden, so discovery finds nothing, and COM1..COM4 must still be
# listed with the devices they stand for, with exit status 0.
set -u
send=$1
if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
    echo "needs root and a private mount namespace; skipped"
    exit 77
fi
out=$(unshare -m --propagation private sh -c \
    'mount -t tmpfs none /sys/class && mount -t tmpfs none /dev/serial 2>/dev/null; exec "$0" --list-ports' \
    "$send")
status=$?
echo "$out"
[ $status -eq 0 ] || { echo "exit status $status, expected 0"; exit 1; }
expected='COM1 /dev/ttyS0
COM2 /dev/ttyS1
COM3 /dev/ttyS2
COM4 /dev/ttyS3'
rows=$(echo "$out" | tail -n +2 | sed '/^$/,$d' | awk '{print $1, $2}')
[ "$rows" = "$expected" ] || { echo "rows were:"; echo "$rows"; exit 1; }
echo "ok"
