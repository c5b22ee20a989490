#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack, unpacked into a scratch root (nothing
# is installed on this machine), its files and control fields checked, the desktop entry and the
# AppStream metadata validated, and the unpacked program started on the offscreen platform and
# ended with SIGTERM, which must close it cleanly.
#
#   check_package.sh BUILD_DIR CPACK APP_ID VERSION
#
# The program opens COM1 as it starts, and COM1 is the machine's /dev/ttyS0: it only runs in a
# private mount namespace in which every /dev/ttyS* is /dev/null. Without one (not root) that
# part is skipped and the test reports so (exit 77).
set -euo pipefail

build=$1
cpack=$2
app_id=$3
version=$4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack could not build the package"; }
debs=("$scratch"/out/quorvel_"$version"_*.deb)
[ -f "${debs[0]}" ] || fail "no quorvel_${version}_*.deb in $(ls "$scratch/out")"
deb=${debs[0]}
echo "built $(basename "$deb")"

# Control fields: the dependencies come from the libraries actually linked.
[ "$(dpkg-deb -f "$deb" Package)" = quorvel ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 fonts-liberation; do
    grep -Fqx "$lib" <<<"$names" || fail "Depends lacks $lib"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root"

for prog in quorvel quorvel-send quorvel-ird-sim; do
    [ -x "$root/usr/bin/$prog" ] || fail "usr/bin/$prog missing"
done

# Every library a program links directly is declared: the package that holds it is in Depends.
owner_of() {
    local path=$1 alt
    case "$path" in
        /usr/lib/*) alt=${path#/usr} ;;
        /lib/*) alt=/usr$path ;;
        *) alt=$path ;;
    esac
    dpkg -S "$path" 2>/dev/null || dpkg -S "$alt" 2>/dev/null || true
}
for prog in "$root"/usr/bin/*; do
    for soname in $(readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        path=$(ldd "$prog" | awk -v so="$soname" '$1 == so { print $3 }')
        [ -n "$path" ] || fail "$(basename "$prog"): $soname not found"
        pkg=$(owner_of "$path" | head -n1 | cut -d: -f1)
        [ -n "$pkg" ] || fail "$(basename "$prog"): no package holds $path"
        grep -Fqx "$pkg" <<<"$names" || fail "$(basename "$prog") links $soname of $pkg, not in Depends"
    done
done
# The programs find the system's libraries the system's way: no search path of their own (none
# into the build tree in particular).
for prog in "$root"/usr/bin/*; do
    if readelf -d "$prog" | grep -Eq '\((RPATH|RUNPATH)\)'; then
        fail "$(basename "$prog") carries a library search path: $(readelf -d "$prog" | grep -E 'R(UN)?PATH')"
    fi
done

desktop=$root/usr/share/applications/$app_id.desktop
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
[ -f "$desktop" ] || fail "desktop entry missing"
[ -f "$metainfo" ] || fail "AppStream metadata missing"
grep -qx 'Exec=quorvel' "$desktop" || fail "the desktop entry must start quorvel with no arguments"
grep -qx 'Icon=quorvel' "$desktop" || fail "the desktop entry names another icon"
for size in 16 32 48 64 128 256; do
    icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/quorvel.png
    [ -f "$icon" ] || fail "icon ${size}x${size} missing"
    file -b "$icon" | grep -q "PNG image data, $size x $size" || fail "icon ${size}x${size}: $(file -b "$icon")"
done

if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate"
    echo "desktop-file-validate: ok"
else
    echo "desktop-file-validate not installed: desktop entry not validated"
fi
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
else
    echo "appstreamcli not installed: metadata not validated"
fi

if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
    echo "SKIP: no private mount namespace to hide the serial ports: the program was not started"
    exit 77
fi

mkdir -m 700 "$scratch/run"
guard='for d in /dev/ttyS*; do [ -e "$d" ] && mount --bind /dev/null "$d"; done; exec "$@"'
unshare -m --propagation private sh -c "$guard" sh \
    env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$scratch/run" "$root/usr/bin/quorvel" \
    >"$scratch/quorvel.log" 2>&1 &
pid=$!
sleep 2
kill -0 "$pid" 2>/dev/null || { cat "$scratch/quorvel.log" >&2; fail "the program ended by itself"; }
kill -TERM "$pid"
for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    fail "the program did not end within 10 s of SIGTERM"
fi
rc=0
wait "$pid" || rc=$?
[ "$rc" -eq 0 ] || { cat "$scratch/quorvel.log" >&2; fail "the program ended with status $rc"; }
echo "the installed program started and ended cleanly on SIGTERM"
