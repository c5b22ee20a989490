#!/usr/bin/env bash
# The Debian packages as a user gets them: built with CPack, unpacked into a scratch root (nothing
# is installed on this machine), their files and control fields checked, the desktop entry, the
# AppStream metadata and the MIME types validated, the programs' hardening and stripping checked,
# lintian --pedantic run on both when it is installed (no error, no warning), and
# the unpacked window started on the offscreen platform with an image named on its command line
# and ended with SIGTERM, which must close it cleanly.
#
#   check_package.sh BUILD_DIR CPACK APP_ID VERSION [hardened|plain]
#
# plain: the build had no hardening flags (a sanitizer build); the hardening checks are left out,
# the stripping checks are not.
#
# quorvel-cli holds the sender and the simulator and links no Qt; quorvel holds the window and
# depends on quorvel-cli at the same version.
#
# The program opens COM1 as it starts, and COM1 is the machine's /dev/ttyS0: it only runs in a
# private mount namespace in which every /dev/ttyS* is /dev/null. Without one (not root) that
# part is skipped and the test reports so (exit 77).
set -euo pipefail

build=$1
cpack=$2
app_id=$3
version=$4
hardened=${5:-hardened}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack could not build the packages"; }
deb_of() {
    local debs=("$scratch"/out/"$1"_"$version"_*.deb)
    [ -f "${debs[0]}" ] || fail "no $1_${version}_*.deb in $(ls "$scratch/out")"
    echo "${debs[0]}"
}
gui_deb=$(deb_of quorvel)
cli_deb=$(deb_of quorvel-cli)
echo "built $(basename "$gui_deb") and $(basename "$cli_deb")"

# Control fields.
field() { dpkg-deb -f "$1" "$2"; }
names_of() { tr ',' '\n' <<<"$1" | sed 's/^ *//; s/[ (].*//'; }
for deb in "$gui_deb" "$cli_deb"; do
    [ "$(field "$deb" Version)" = "$version" ] || fail "$(basename "$deb"): version"
    [ "$(field "$deb" Source)" = quorvel ] || fail "$(basename "$deb"): source name"
    [ -n "$(field "$deb" Maintainer)" ] || fail "$(basename "$deb"): no maintainer"
done
[ "$(field "$gui_deb" Package)" = quorvel ] || fail "window package name"
[ "$(field "$cli_deb" Package)" = quorvel-cli ] || fail "command-line package name"
[ "$(field "$gui_deb" Description | head -n1)" != "$(field "$cli_deb" Description | head -n1)" ] ||
    fail "both packages have the same synopsis"

gui_depends=$(field "$gui_deb" Depends)
cli_depends=$(field "$cli_deb" Depends)
echo "quorvel Depends: $gui_depends"
echo "quorvel-cli Depends: $cli_depends"
gui_names=$(names_of "$gui_depends")
cli_names=$(names_of "$cli_depends")
tr ',' '\n' <<<"$gui_depends" | sed 's/^ *//' | grep -Fqx "quorvel-cli (= $version)" ||
    fail "quorvel does not depend on quorvel-cli (= $version)"
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 fonts-liberation; do
    grep -Fqx "$lib" <<<"$gui_names" || fail "quorvel's Depends lacks $lib"
done
for lib in libc6 libstdc++6; do
    grep -Fqx "$lib" <<<"$cli_names" || fail "quorvel-cli's Depends lacks $lib"
done
# A headless bench needs no desktop: nothing of Qt, X or OpenGL on the command-line side.
if grep -Ei '^(libqt|qt6|libx|libgl|libegl|libfontconfig|libfreetype)' <<<"$cli_names"; then
    fail "quorvel-cli depends on desktop libraries: $cli_depends"
fi
grep -Fqx bash-completion <<<"$(names_of "$(field "$cli_deb" Suggests)")" ||
    fail "quorvel-cli does not suggest bash-completion"

root=$scratch/root
gui_root=$scratch/gui
cli_root=$scratch/cli
dpkg-deb -x "$gui_deb" "$gui_root"
dpkg-deb -x "$cli_deb" "$cli_root"
dpkg-deb -x "$gui_deb" "$root"
dpkg-deb -x "$cli_deb" "$root"

# Each program in its own package, and only there; no file in both.
[ -x "$gui_root/usr/bin/quorvel" ] || fail "quorvel lacks usr/bin/quorvel"
for prog in quorvel-send quorvel-ird-sim; do
    [ -x "$cli_root/usr/bin/$prog" ] || fail "quorvel-cli lacks usr/bin/$prog"
    [ ! -e "$gui_root/usr/bin/$prog" ] || fail "quorvel holds usr/bin/$prog too"
done
[ ! -e "$cli_root/usr/bin/quorvel" ] || fail "quorvel-cli holds the window"
both=$(comm -12 <(cd "$gui_root" && find . -type f | sort) <(cd "$cli_root" && find . -type f | sort))
[ -z "$both" ] || fail "files in both packages: $both"

# Every program has its man page, gzipped; every package its copyright file and changelog.
check_man() {
    local pkg_root=$1 prog=$2 page
    page=$pkg_root/usr/share/man/man1/$prog.1.gz
    [ -f "$page" ] || fail "no man page for $prog"
    gzip -t "$page" || fail "man page of $prog is not gzip data"
    zcat "$page" | grep -q "^\.TH $(tr '[:lower:]' '[:upper:]' <<<"$prog") 1" ||
        fail "man page of $prog does not begin as its own page"
}
check_man "$gui_root" quorvel
check_man "$cli_root" quorvel-send
check_man "$cli_root" quorvel-ird-sim
for pair in "$gui_root:quorvel" "$cli_root:quorvel-cli"; do
    pkg_root=${pair%%:*}
    pkg=${pair#*:}
    doc=$pkg_root/usr/share/doc/$pkg
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
        "$doc/copyright" || fail "$pkg: no machine-readable copyright file"
    zcat "$doc/changelog.Debian.gz" | head -n1 | grep -Fq "quorvel ($version)" ||
        fail "$pkg: the changelog's first entry is not version $version"
done
[ -f "$cli_root/usr/share/bash-completion/completions/quorvel-send" ] ||
    fail "quorvel-cli lacks the bash completion of quorvel-send"
bash -n "$cli_root/usr/share/bash-completion/completions/quorvel-send" ||
    fail "the bash completion does not parse"

# Every library a program links directly is declared: the package that holds it is in the
# Depends of the program's own package.
owner_of() {
    local path=$1 alt
    case "$path" in
        /usr/lib/*) alt=${path#/usr} ;;
        /lib/*) alt=/usr$path ;;
        *) alt=$path ;;
    esac
    dpkg -S "$path" 2>/dev/null || dpkg -S "$alt" 2>/dev/null || true
}
check_linked() {
    local prog=$1 names=$2 soname path pkg
    for soname in $(readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        path=$(ldd "$prog" | awk -v so="$soname" '$1 == so { print $3 }')
        [ -n "$path" ] || fail "$(basename "$prog"): $soname not found"
        pkg=$(owner_of "$path" | head -n1 | cut -d: -f1)
        [ -n "$pkg" ] || fail "$(basename "$prog"): no package holds $path"
        grep -Fqx "$pkg" <<<"$names" || fail "$(basename "$prog") links $soname of $pkg, not in Depends"
    done
    # The system's libraries are found the system's way: no search path of the program's own
    # (none into the build tree in particular).
    if readelf -d "$prog" | grep -Eq '\((RPATH|RUNPATH)\)'; then
        fail "$(basename "$prog") carries a library search path: $(readelf -d "$prog" | grep -E 'R(UN)?PATH')"
    fi
}
check_linked "$gui_root/usr/bin/quorvel" "$gui_names"

# Built with the distribution's hardening flags, stripped as Debian strips: position-independent,
# relocations read-only and bound at start, the stack protector in, no symbols, no .comment.
check_hardened() {
    local prog=$1 name header segments dynamic symbols sections
    name=$(basename "$prog")
    # Read whole before matching: grep -q leaving early would fail the pipe (pipefail).
    header=$(readelf -hW "$prog")
    segments=$(readelf -lW "$prog")
    dynamic=$(readelf -dW "$prog")
    symbols=$(readelf --dyn-syms -W "$prog")
    sections=$(readelf -SW "$prog")
    if [ "$hardened" = hardened ]; then
        grep -Eq 'Type:[[:space:]]+DYN' <<<"$header" || fail "$name is not position-independent"
        grep -q 'GNU_RELRO' <<<"$segments" || fail "$name has no read-only relocations (relro)"
        grep -Eq '\(BIND_NOW\)|\(FLAGS\).*NOW' <<<"$dynamic" || fail "$name is not bound at start (now)"
        grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector"
    fi
    grep -Eq '[[:space:]]\.comment[[:space:]]' <<<"$sections" && fail "$name keeps its .comment section"
    grep -Eq '[[:space:]]\.symtab[[:space:]]' <<<"$sections" && fail "$name is not stripped"
    return 0
}
check_hardened "$gui_root/usr/bin/quorvel"
for prog in quorvel-send quorvel-ird-sim; do
    check_linked "$cli_root/usr/bin/$prog" "$cli_names"
    check_hardened "$cli_root/usr/bin/$prog"
    if readelf -d "$cli_root/usr/bin/$prog" | grep -q 'NEEDED.*libQt'; then
        fail "$prog links Qt"
    fi
done

desktop=$gui_root/usr/share/applications/$app_id.desktop
metainfo=$gui_root/usr/share/metainfo/$app_id.metainfo.xml
mime=$gui_root/usr/share/mime/packages/quorvel.xml
[ -f "$desktop" ] || fail "desktop entry missing"
[ -f "$metainfo" ] || fail "AppStream metadata missing"
[ -f "$mime" ] || fail "shared-mime-info file missing"
grep -qx 'Exec=quorvel %f' "$desktop" || fail "the desktop entry must start quorvel with the file opened"
grep -qx 'Icon=quorvel' "$desktop" || fail "the desktop entry names another icon"
# The types the entry declares are the ones the MIME file defines, one for each extension.
declared=$(sed -n 's/^MimeType=//p' "$desktop" | tr ';' '\n' | sed '/^$/d' | sort)
defined=$(sed -n 's/.*<mime-type type="\([^"]*\)".*/\1/p' "$mime" | sort)
[ -n "$declared" ] || fail "the desktop entry declares no MimeType"
[ "$declared" = "$defined" ] || fail "desktop entry types ($declared) are not the MIME file's ($defined)"
for ext in auc buc; do
    grep -Fq "<glob pattern=\"*.$ext\"/>" "$mime" || fail "no MIME type for *.$ext"
done
for size in 16 32 48 64 128 256; do
    icon=$gui_root/usr/share/icons/hicolor/${size}x${size}/apps/quorvel.png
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
# The MIME file as the desktop reads it: a database built from it alone knows both types by
# name and by content.
if command -v update-mime-database >/dev/null; then
    mkdir -p "$scratch/mime/packages"
    cp "$mime" "$scratch/mime/packages/"
    update-mime-database "$scratch/mime" >"$scratch/mime.log" 2>&1 ||
        { cat "$scratch/mime.log" >&2; fail "update-mime-database refused the MIME file"; }
    for type in $defined; do
        [ -f "$scratch/mime/$type.xml" ] || fail "the MIME database has no $type"
    done
    grep -q 'x-quorvel-auc' "$scratch/mime/globs2" || fail "the MIME database has no glob for .auc"
    echo "update-mime-database: ok"
else
    echo "update-mime-database not installed: MIME file not checked"
fi
if command -v lintian >/dev/null; then
    # Pedantic and informational tags shown too; docs/install.md says why each one left stays.
    lintian --pedantic --display-info --tag-display-limit 0 "$gui_deb" "$cli_deb" \
        >"$scratch/lintian.log" 2>&1 || true
    cat "$scratch/lintian.log"
    if grep -Eq '^(E|W): ' "$scratch/lintian.log"; then
        fail "lintian reports errors or warnings"
    fi
    echo "lintian: no error, no warning"
else
    echo "lintian not installed (./run.sh package installs it): packages not linted"
fi

if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
    echo "SKIP: no private mount namespace to hide the serial ports: the program was not started"
    exit 77
fi

mkdir -m 700 "$scratch/run" "$scratch/home"
# A home of its own, with none of the desktop's folders pointing elsewhere: the window must leave
# it as it found it.
guard='for d in /dev/ttyS*; do [ -e "$d" ] && mount --bind /dev/null "$d"; done; exec "$@"'
unshare -m --propagation private sh -c "$guard" sh \
    env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME \
    HOME="$scratch/home" QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$scratch/run" \
    "$root/usr/bin/quorvel" "$scratch/upgrade.auc" >"$scratch/quorvel.log" 2>&1 &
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
left=$(find "$scratch/home" -mindepth 1)
[ -z "$left" ] || fail "the window wrote into its home: $left"
echo "the window left its home untouched"
