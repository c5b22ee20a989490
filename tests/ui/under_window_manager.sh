#!/usr/bin/env bash
# Runs COMMAND... as on a user's desktop: a virtual X server of its own (on the first free
# display, no TCP) with a stock window manager, both stopped afterwards whatever the command did.
#   under_window_manager.sh COMMAND [ARG]...
# Exits with the command's status, or 77 (skipped) when Xvfb or openbox is not installed.
set -uo pipefail
for tool in Xvfb openbox xprop xdpyinfo; do
    command -v "$tool" >/dev/null || { echo "under_window_manager: $tool is not installed" >&2; exit 77; }
done
. "$(dirname "$0")/../../scripts/virtual_desktop.sh"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-wm-XXXXXX")
cleanup() {
    stop_desktop
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_desktop under_window_manager "$WORK"
QT_QPA_PLATFORM=xcb "$@"
