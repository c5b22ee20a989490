#!/usr/bin/env bash
# The bash completion of quorvel-send, run as bash runs it (COMP_WORDS, COMP_CWORD) over a /dev
# and a /sys made here: the options short and long (with '=' either split off by bash or not),
# and the ports: COM1..COM4, /dev/serial/by-id, the /dev/tty* that are serial ports, after the
# last comma of a list.
#   completion_test.sh COMPLETION_FILE
set -uo pipefail
shopt -s extglob
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export _QUORVEL_DEV=$scratch/dev _QUORVEL_SYS=$scratch/sys
mkdir -p "$_QUORVEL_DEV/serial/by-id" "$_QUORVEL_SYS/class/tty"
for name in ttyS0 ttyUSB0 tty1 tty ttyX9; do touch "$_QUORVEL_DEV/$name"; done
# Serial ports have a device behind them in sysfs; a virtual console (tty1) and tty do not.
for name in ttyS0 ttyUSB0; do mkdir -p "$_QUORVEL_SYS/class/tty/$name/device"; done
mkdir -p "$_QUORVEL_SYS/class/tty/tty1"
ln -s ../../ttyUSB0 "$_QUORVEL_DEV/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0"
# shellcheck source=/dev/null
. "$1"

failures=0
# complete WORD... : the completions for the last word, one a line, sorted.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _quorvel_send 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | sort
}
expect() {  # DESCRIPTION WANTED-LINES... -- WORDS...
    local what=$1; shift
    local wanted=() words got
    while [ "$1" != -- ]; do wanted+=("$1"); shift; done
    shift
    got=$(complete_words "$@")
    for w in "${wanted[@]}"; do
        if [[ "$w" == !* ]]; then
            grep -Fqx -- "${w#!}" <<<"$got" && { echo "FAIL $what: offers ${w#!}"; failures=$((failures + 1)); }
        else
            grep -Fqx -- "$w" <<<"$got" || { echo "FAIL $what: lacks $w; got:"; echo "$got"; failures=$((failures + 1)); }
        fi
    done
}
by_id=$_QUORVEL_DEV/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0
ports=(COM1 COM4 "$by_id" "$_QUORVEL_DEV/ttyS0" "$_QUORVEL_DEV/ttyUSB0" "!$_QUORVEL_DEV/tty1"
       "!$_QUORVEL_DEV/tty" "!$_QUORVEL_DEV/ttyX9")

expect "every option" -q -h -p --port --port= --quiet --json --trace --trace-file --log --wait \
    --timeout --info --list-ports --version --help -- quorvel-send -
expect "long options by prefix" --port --port= "!--json" -- quorvel-send --po
expect "ports after --port" "${ports[@]}" -- quorvel-send --port ""
expect "ports after -p" "${ports[@]}" -- quorvel-send -p ""
expect "ports after --port= split by bash" "${ports[@]}" -- quorvel-send --port = ""
expect "ports after --port= as one word" "${ports[@]}" -- quorvel-send --port=
expect "a port by prefix" "$_QUORVEL_DEV/ttyUSB0" "!$_QUORVEL_DEV/ttyS0" "!COM1" -- \
    quorvel-send --port "$_QUORVEL_DEV/ttyU"
expect "the next port of a list" COM1,COM2 COM1,COM3 "!COM2" -- quorvel-send --port COM1,CO
touch "$scratch/upgrade.auc" "$scratch/notes.txt"
expect "images for FILE" "$scratch/upgrade.auc" "!$scratch/notes.txt" -- quorvel-send "$scratch/up"

[ "$failures" -eq 0 ] || exit 1
echo "completion: every case as expected"
