#!/usr/bin/env bash
# Reads the window's accessible tree from outside, as assistive technology does: a virtual X
# server and a window manager of the test's own, a session bus with the accessibility bus on
# it, the window with Qt's bridge on, and accessible_tree.py reading and driving it.
#   accessible_tree.sh HOST_PROGRAM [DUMP_FILE]
# Exits with the reader's status, or 77 (skipped) when a tool for it is not installed.
set -uo pipefail
PY=/usr/bin/python3
for tool in Xvfb openbox xprop xdpyinfo dbus-launch "$PY"; do
    command -v "$tool" >/dev/null || { echo "accessible_tree: $tool is not installed" >&2; exit 77; }
done
[ -x /usr/libexec/at-spi-bus-launcher ] || {
    echo "accessible_tree: at-spi2-core (the accessibility bus) is not installed" >&2; exit 77; }
"$PY" -c 'import pyatspi' 2>/dev/null || {
    echo "accessible_tree: python3-pyatspi is not installed" >&2; exit 77; }

HOST=$1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../../scripts/virtual_desktop.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-atspi-XXXXXX")
DUMP=${2:-$WORK/tree.txt}
HOST_PID=
cleanup() {
    [ -n "$HOST_PID" ] && kill "$HOST_PID" 2>/dev/null
    [ -n "${DBUS_SESSION_BUS_PID:-}" ] && kill "$DBUS_SESSION_BUS_PID" 2>/dev/null
    stop_desktop
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_desktop accessible_tree "$WORK"
# A session bus of the test's own: the accessibility bus is started on it on demand.
eval "$(dbus-launch --sh-syntax)"
export QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
export XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" XDG_RUNTIME_DIR="$WORK/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

"$HOST" >"$WORK/host.log" 2>&1 &
HOST_PID=$!
"$PY" "$HERE/accessible_tree.py" "$(basename "$HOST")" "$DUMP"
status=$?
cat "$DUMP" 2>/dev/null
# OK was pressed through the tree: the program ends by itself.
for _ in $(seq 100); do kill -0 "$HOST_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$HOST_PID" 2>/dev/null; then
    echo "accessible_tree: the window did not close on its OK" >&2
    status=1
else
    wait "$HOST_PID" || { echo "accessible_tree: the host ended with $?" >&2; cat "$WORK/host.log" >&2; status=1; }
fi
HOST_PID=
exit $status
