#!/usr/bin/env bash
# Runs COMMAND... as on a user's desktop: a virtual X server of its own (on the first free
# display, no TCP) with a stock window manager, both stopped afterwards whatever the command did.
#   under_window_manager.sh COMMAND [ARG]...
# Exits with the command's status, or 77 (skipped) when Xvfb or openbox is not installed.
set -uo pipefail
for tool in Xvfb openbox xprop xdpyinfo; do
    command -v "$tool" >/dev/null || { echo "under_window_manager: $tool is not installed" >&2; exit 77; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-wm-XXXXXX")
XVFB_PID=
WM_PID=
cleanup() {
    local pid
    for pid in $WM_PID $XVFB_PID; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {  # wait_for SECONDS COMMAND...: polls every 0.05 s until COMMAND succeeds
    # A bound in seconds, not tries: on a loaded machine each try itself can take long.
    local deadline=$((SECONDS + $1))
    shift
    while [ "$SECONDS" -lt "$deadline" ]; do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    "$@" >/dev/null 2>&1
}

# The server picks the display itself and writes its number to descriptor 3, so that tests
# running side by side never race for one.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
wait_for 60 grep -q . "$WORK/display" || {
    echo "under_window_manager: Xvfb did not start" >&2; cat "$WORK/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$WORK/display")"
wait_for 60 xdpyinfo || { echo "under_window_manager: $DISPLAY does not answer" >&2; exit 1; }

# The stock theme and behaviour; only the title bar's buttons follow what the window offers
# (its icon, its title and the close box), as a desktop's would.
cat >"$WORK/rc.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><titleLayout>NLC</titleLayout></theme>
</openbox_config>
XML
openbox --sm-disable --config-file "$WORK/rc.xml" >"$WORK/wm.log" 2>&1 &
WM_PID=$!
wait_for 60 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || {
    echo "under_window_manager: openbox did not start" >&2; cat "$WORK/wm.log" >&2; exit 1; }

QT_QPA_PLATFORM=xcb "$@"
