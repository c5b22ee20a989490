#!/usr/bin/env bash
# Renews the pictures of the window in docs/: the main window, with the frame the window
# manager drew, under a virtual X server and a stock window manager (openbox).
#   scripts/screenshot.sh [BUILD_DIR]     (default: build) docs/window.png: a few seconds into a
#                                         transfer to the simulated receiver at 115200 baud
#   QUORVEL_SHOT=close scripts/screenshot.sh   docs/window-close.png: the same, then the close
#                                         box pressed: the question before the transfer stops
#   QUORVEL_SHOT=idle scripts/screenshot.sh    docs/window-idle.png: the whole screen as the
#                                         window opens, centred on it
#   QUORVEL_SHOT=success scripts/screenshot.sh docs/window-success.png: the same transfer to its
#                                         end, the outcome's box read and closed: the success
#                                         screen, with the full bar and the clock stopped
#
# The window opens COM1 as it starts. So that it meets no real serial port, it runs in a private
# mount namespace where /dev/ttyS0 is the simulated receiver's pseudo-terminal and every other
# /dev/ttyS* is /dev/null.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
APP="$BUILD/app/quorvel"
SIM="$BUILD/sim/quorvel-ird-sim"
SHOT=${QUORVEL_SHOT:-transfer}
case "$SHOT" in
    transfer) OUT="$ROOT/docs/window.png" ;;
    close | idle | success) OUT="$ROOT/docs/window-$SHOT.png" ;;
    *) echo "screenshot: QUORVEL_SHOT is transfer, close, idle or success" >&2; exit 64 ;;
esac
TITLE="Quorvel 0.25 :: "

INSTALL_WHO=screenshot APT_OPTIONS=--no-install-recommends
. "$ROOT/scripts/install_missing.sh"
. "$ROOT/scripts/make_image.sh"
. "$ROOT/scripts/virtual_desktop.sh"
install_missing xvfb xauth imagemagick x11-utils xdotool wmctrl openbox util-linux fonts-liberation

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
    stop_desktop
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

IMAGE="$WORK/norva18.auc"  # the name the chooser offers
DATA_SIZE=204800
make_image "$IMAGE" "$DATA_SIZE"

"$SIM" --baud 115200 --link "$WORK/ird" >"$WORK/sim.log" 2>&1 &
PIDS+=($!)
wait_for 5 test -L "$WORK/ird" || { echo "screenshot: the simulator did not come up" >&2; cat "$WORK/sim.log" >&2; exit 1; }
PTY=$(readlink -f "$WORK/ird")

start_desktop screenshot "$WORK"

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
wait_for 10 sh -c "xwininfo -root -tree | grep -qF '\"$TITLE'" || {
    echo "screenshot: the window did not appear" >&2; cat "$WORK/app.log" >&2; exit 1; }
ID=$(window_id)
sleep 1  # let it paint

frame_of() {  # frame_of ID: X Y W H of the window with the frame the window manager drew
    local x y w h fl fr ft fb
    read -r x y w h < <(xwininfo -id "$1" | awk '
        /Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
        /Width:/ { w = $NF } /Height:/ { h = $NF } END { print x, y, w, h }')
    # left, right, top, bottom
    read -r fl fr ft fb < <(xprop -id "$1" _NET_FRAME_EXTENTS | tr -d ',' | awk -F' = ' 'NF > 1 { print $2 }')
    echo $((x - ${fl:-0})) $((y - ${ft:-0})) $((w + ${fl:-0} + ${fr:-0})) $((h + ${ft:-0} + ${fb:-0}))
}

if [ "$SHOT" != idle ]; then
    # Send with no file chosen opens the chooser.
    xdotool windowactivate --sync "$ID"
    xdotool key --clearmodifiers Tab Tab space  # from OK past the port field to Send
    sleep 1.5
    xdotool key --clearmodifiers Return  # the chooser starts where the program did, on norva18.auc
    sleep 4  # about a fifth of the image on the line
fi
if [ "$SHOT" = success ]; then
    # The outcome's box has the program's name as its title; the whole image takes about 20 s.
    wait_for 60 xdotool search --onlyvisible --name '^quorvel$' || {
        echo "screenshot: no outcome box within a minute" >&2; cat "$WORK/app.log" >&2; exit 1; }
    BOX=$(xdotool search --onlyvisible --name '^quorvel$' | head -n 1)
    sleep 2  # the clock stands still while the box waits
    xdotool windowactivate --sync "$BOX" key --clearmodifiers Return
    sleep 1
fi
if [ "$SHOT" = close ]; then
    wmctrl -i -c "$ID"  # what the close box does
    sleep 1
fi

read -r X Y W H < <(frame_of "$ID")
timeout 10 import -window root "$WORK/root.png"
mkdir -p "$(dirname "$OUT")"
if [ "$SHOT" = idle ]; then
    cp "$WORK/root.png" "$OUT"  # the whole screen
else
    convert "$WORK/root.png" -crop "${W}x${H}+${X}+${Y}" +repage "$OUT"
fi
echo "screenshot: $OUT (the window's frame ${W}x${H} at ${X},${Y} of the screen)"
