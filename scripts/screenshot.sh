#!/usr/bin/env bash
# Renews docs/window.png: the main window, with its title bar, under a virtual X server and a
# small window manager, a few seconds into a transfer to the simulated receiver at 115200 baud.
#   scripts/screenshot.sh [BUILD_DIR]     (default: build)
#   QUORVEL_SHOT_IDLE=1 scripts/screenshot.sh   the window as it opens, before any transfer
#
# The window opens COM1 as it starts. So that it meets no real serial port, it runs in a private
# mount namespace where /dev/ttyS0 is the simulated receiver's pseudo-terminal and every other
# /dev/ttyS* is /dev/null.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
APP="$BUILD/app/quorvel"
SIM="$BUILD/sim/quorvel-ird-sim"
OUT="$ROOT/docs/window.png"
DISPLAY_NUM=${QUORVEL_SHOT_DISPLAY:-99}
TITLE="Quorvel 0.25 :: "

INSTALL_WHO=screenshot APT_OPTIONS=--no-install-recommends
. "$ROOT/scripts/install_missing.sh"
. "$ROOT/scripts/make_image.sh"
install_missing xvfb xauth imagemagick x11-utils xdotool openbox util-linux

for tool in "$APP" "$SIM"; do
    [ -x "$tool" ] || { echo "screenshot: $tool is not built" >&2; exit 1; }
done
if [ "$(id -u)" -eq 0 ]; then NS=(unshare -m); else NS=(unshare -r -m); fi

WORK=$(mktemp -d /tmp/quorvel-shot-XXXXXX)
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {  # wait_for TRIES COMMAND...: polls every 0.1 s
    local tries=$1
    shift
    for _ in $(seq "$tries"); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

IMAGE="$WORK/norva18.auc"  # the name the chooser offers
DATA_SIZE=204800
make_image "$IMAGE" "$DATA_SIZE"

"$SIM" --baud 115200 --link "$WORK/ird" >"$WORK/sim.log" 2>&1 &
PIDS+=($!)
wait_for 50 test -L "$WORK/ird" || { echo "screenshot: the simulator did not come up" >&2; cat "$WORK/sim.log" >&2; exit 1; }
PTY=$(readlink -f "$WORK/ird")

Xvfb ":$DISPLAY_NUM" -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
export DISPLAY=":$DISPLAY_NUM"
wait_for 50 xdpyinfo || { echo "screenshot: Xvfb did not start" >&2; cat "$WORK/xvfb.log" >&2; exit 1; }

# Openbox draws minimise and maximise buttons whatever a window asks for; keep only what the
# window offers: its icon, its title and the close box.
cat >"$WORK/rc.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><titleLayout>NLC</titleLayout></theme>
</openbox_config>
XML
openbox --config-file "$WORK/rc.xml" >"$WORK/wm.log" 2>&1 &
PIDS+=($!)
wait_for 50 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || {
    echo "screenshot: the window manager did not start" >&2; cat "$WORK/wm.log" >&2; exit 1; }

# Started in the sample's directory: the chooser begins where the program did.
cd "$WORK"
"${NS[@]}" sh -c '
    pty=$1; shift
    for d in /dev/ttyS*; do
        [ -e "$d" ] || continue
        if [ "$d" = /dev/ttyS0 ]; then mount --bind "$pty" "$d"; else mount --bind /dev/null "$d"; fi
    done
    exec env QT_QPA_PLATFORM=xcb "$@"
' sh "$PTY" "$APP" >"$WORK/app.log" 2>&1 &
PIDS+=($!)
cd "$ROOT"

window_id() {
    xwininfo -root -tree | awk -v t="\"$TITLE" '!found && index($0, t) { print $1; found = 1 }'
}
wait_for 100 sh -c "xwininfo -root -tree | grep -qF '\"$TITLE'" || {
    echo "screenshot: the window did not appear" >&2; cat "$WORK/app.log" >&2; exit 1; }
ID=$(window_id)
sleep 1  # let it paint

if [ -z "${QUORVEL_SHOT_IDLE:-}" ]; then
    # Send with no file chosen opens the chooser.
    xdotool windowactivate --sync "$ID"
    xdotool key --clearmodifiers Tab Tab space  # from OK past the port field to Send
    sleep 1.5
    xdotool key --clearmodifiers Return  # the chooser starts where the program did, on norva18.auc
    sleep 4  # about a fifth of the image on the line
fi

read -r X Y W H < <(xwininfo -id "$ID" | awk '
    /Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
    /Width:/ { w = $NF } /Height:/ { h = $NF } END { print x, y, w, h }')
# The frame the window manager drew around it: left, right, top, bottom.
read -r FL FR FT FB < <(xprop -id "$ID" _NET_FRAME_EXTENTS | tr -d ',' | awk -F' = ' 'NF > 1 { print $2 }')
X=$((X - ${FL:-0})); Y=$((Y - ${FT:-0}))
W=$((W + ${FL:-0} + ${FR:-0})); H=$((H + ${FT:-0} + ${FB:-0}))
timeout 10 import -window root "$WORK/root.png"
mkdir -p "$(dirname "$OUT")"
convert "$WORK/root.png" -crop "${W}x${H}+${X}+${Y}" +repage "$OUT"
echo "screenshot: $OUT (${W}x${H})"
