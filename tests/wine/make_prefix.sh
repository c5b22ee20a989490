#!/usr/bin/env bash
# Makes the Wine prefix that every wine test copies: DIR made by wineboot inside the guard that
# hides the machine's serial ports, with COM1..COM4 fixed on /dev/null so that Wine's own
# mapping of COM1 to /dev/ttyS0 (the console here) never appears in it, and Wine's null display
# driver, so that windows and dialogs work without an X server (the window's tests need none).
#   make_prefix.sh WINE64 DIR
set -euo pipefail
WINE64=${1:?usage: make_prefix.sh WINE64 DIR}
DIR=${2:?usage: make_prefix.sh WINE64 DIR}
STAMP="$DIR/.quorvel-template"
# The stamp names what the template is made of: a new Wine or a new recipe makes it again.
VERSION="$("$WINE64" --version 2>/dev/null || echo unknown) null-display"
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$VERSION" ]; then
    exit 0  # made by an earlier run with this Wine
fi
if ! unshare -m --propagation private true 2>/dev/null; then
    echo "make_prefix: no private mount namespace here (root needed); wine tests cannot be guarded" >&2
    exit 77
fi
rm -rf "$DIR"
mkdir -p "$DIR"
unshare -m --propagation private bash -c '
    for d in /dev/ttyS*; do [ -e "$d" ] && mount --bind /dev/null "$d"; done
    export WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    "$2" wineboot -i >/dev/null 2>&1
    "$2" reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f >/dev/null 2>&1
    wineserver -w' guard "$DIR" "$WINE64"
# Wine's registry of port names: COM1..COM4 on /dev/null for good.
python3 - "$DIR/system.reg" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path, encoding="utf-8", errors="surrogateescape").read()
values = "".join('"COM%d"="/dev/null"\n' % n for n in range(1, 5))
key = re.search(r"^\[Software\\\\Wine\\\\Ports\][^\n]*\n(#time=[^\n]*\n)?", text, re.M)
if key:
    text = text[:key.end()] + values + text[key.end():]
else:
    text += "\n[Software\\\\Wine\\\\Ports]\n" + values
open(path, "w", encoding="utf-8", errors="surrogateescape").write(text)
PY
for n in 1 2 3 4; do ln -sfn /dev/null "$DIR/dosdevices/com$n"; done
echo "$VERSION" >"$STAMP"
