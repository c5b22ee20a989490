#!/usr/bin/env bash
# Renews docs/window-windows.png: quorvel.exe, the window on Win32, under Wine on a virtual X
# server with a small window manager, driven with xdotool as a user would drive it: the port
# typed into the port field, Send pressed, the file chooser accepted on the name it offers, a
# few seconds into the transfer to the simulated receiver at 115200 baud; then the transfer is
# watched to its end and the window closed.
#   scripts/screenshot_windows.sh [BUILD_DIR [WINDOWS_BUILD_DIR]]   (default: build, build-windows)
#
# Wine runs in the guard that hides the machine's serial ports; in its prefix COM1..COM4 are
# /dev/null (the window opens COM1 as it starts) and COM10 is the simulator's pseudo-terminal.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
WBUILD=$(cd "${2:-$ROOT/build-windows}" && pwd)
APP="$WBUILD/app/quorvel.exe"
SIM="$BUILD/sim/quorvel-ird-sim"
OUT="$ROOT/docs/window-windows.png"
DISPLAY_NUM=${QUORVEL_SHOT_DISPLAY:-98}
TITLE="Quorvel 0.25 :: "
PORT=COM10

INSTALL_WHO=screenshot APT_OPTIONS=--no-install-recommends
. "$ROOT/scripts/install_missing.sh"
. "$ROOT/scripts/make_image.sh"
. "$ROOT/scripts/virtual_desktop.sh"
install_missing xvfb xauth imagemagick x11-utils xdotool openbox util-linux wine wine64

WINE64=/usr/lib/wine/wine64
[ -x "$WINE64" ] || WINE64=$(command -v wine64)
for tool in "$APP" "$SIM" "$WINE64"; do
    [ -x "$tool" ] || { echo "screenshot: $tool is not built" >&2; exit 1; }
done
if [ "$(id -u)" -eq 0 ]; then NS=(unshare -m --propagation private); else NS=(unshare -r -m --propagation private); fi

WORK=$(mktemp -d /tmp/quorvel-winshot-XXXXXX)
PIDS=()
cleanup() {
    local pid
    WINEPREFIX="$WORK/prefix" wineserver -k >/dev/null 2>&1 || true
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    stop_desktop
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The prefix: the wine tests' template (made here when the tests have not made it yet), with
# the X11 display driver instead of the tests' null driver, and COM10 on the simulator's line.
TEMPLATE="$BUILD/tests/wine/prefix-template"
"$ROOT/tests/wine/make_prefix.sh" "$WINE64" "$TEMPLATE"
mkdir "$WORK/prefix"
cp -al "$TEMPLATE/." "$WORK/prefix/"
rm -f "$WORK/prefix/"*.reg
cp "$TEMPLATE/"*.reg "$WORK/prefix/"
sed -i '/^"Graphics"="null"$/d' "$WORK/prefix/user.reg"

IMAGE="$WORK/norva18.auc"  # the name the chooser offers
DATA_SIZE=204800
make_image "$IMAGE" "$DATA_SIZE"

"$SIM" --baud 115200 --once --out "$WORK/received.auc" --link "$WORK/ird" >"$WORK/sim.log" 2>&1 &
PIDS+=($!)
wait_for 5 test -L "$WORK/ird" || { echo "screenshot: the simulator did not come up" >&2; cat "$WORK/sim.log" >&2; exit 1; }
PTY=$(readlink -f "$WORK/ird")
python3 - "$WORK/prefix/system.reg" "$PORT" "$PTY" <<'PY'
import re, sys
path, name, device = sys.argv[1:]
text = open(path, encoding="utf-8", errors="surrogateescape").read()
key = re.search(r"^\[Software\\\\Wine\\\\Ports\][^\n]*\n(#time=[^\n]*\n)?", text, re.M)
text = text[:key.end()] + '"%s"="%s"\n' % (name, device) + text[key.end():]
open(path, "w", encoding="utf-8", errors="surrogateescape").write(text)
PY
ln -sfn "$PTY" "$WORK/prefix/dosdevices/$(echo "$PORT" | tr 'A-Z' 'a-z')"

start_desktop screenshot "$WORK" "$DISPLAY_NUM"

# Started in the image's directory: the chooser begins where the program did.
cd "$WORK"
"${NS[@]}" bash -c '
    for d in /dev/ttyS*; do [ -e "$d" ] && mount --bind /dev/null "$d"; done
    exec "$@"
' guard env WINEPREFIX="$WORK/prefix" WINEDEBUG=-all "$WINE64" "$APP" >"$WORK/app.log" 2>&1 &
PIDS+=($!)
cd "$ROOT"

window_id() {  # window_id TITLE-START: the first top-level window whose title begins so
    xwininfo -root -tree | awk -v t="\"$1" '!found && index($0, t) { print $1; found = 1 }'
}
wait_for 30 sh -c "xwininfo -root -tree | grep -qF '\"$TITLE'" || {
    echo "screenshot: the window did not appear" >&2; cat "$WORK/app.log" >&2; exit 1; }
ID=$(window_id "$TITLE")
sleep 1  # let it paint

# From OK, which has the focus, into the port field; the typed name replaces "COM1". Then past
# the disabled Receive button to Send, with no file chosen: the engine opens the chooser.
xdotool windowactivate --sync "$ID"
xdotool key --clearmodifiers Tab
xdotool type --delay 50 "$PORT"
xdotool key --clearmodifiers Tab space
wait_for 10 sh -c "xwininfo -root -tree | grep -qF '\"Open\"'" || {
    echo "screenshot: the file chooser did not open" >&2; exit 1; }
sleep 1
CHOOSER=$(window_id "Open\"")
xdotool windowactivate --sync "$CHOOSER" 2>/dev/null || true
xdotool key --clearmodifiers Return  # it starts where the program did, on norva18.auc
sleep 5  # about a quarter of the image on the line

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

# Watched to its end: the outcome's box, then the window closed with Esc.
wait_for 60 sh -c "grep -q . '$WORK/received.auc' 2>/dev/null" || {
    echo "screenshot: the transfer did not end" >&2; cat "$WORK/sim.log" >&2; exit 1; }
if cmp -s "$IMAGE" "$WORK/received.auc"; then
    echo "screenshot: the receiver holds the image, identical"
else
    echo "screenshot: the receiver's copy differs from the image" >&2
    exit 1
fi
sleep 1
BOX=$(window_id "quorvel\"" || true)
[ -n "$BOX" ] && xdotool windowactivate --sync "$BOX" 2>/dev/null && xdotool key --clearmodifiers Return
sleep 0.5
xdotool windowactivate --sync "$ID" 2>/dev/null && xdotool key --clearmodifiers Escape
wait_for 10 sh -c "! xwininfo -root -tree | grep -qF '\"$TITLE'" || echo "screenshot: the window is still open" >&2
