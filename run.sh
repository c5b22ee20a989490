#!/usr/bin/env bash
# The project's one entry point.
#   ./run.sh          build (and open the window once it is built)
#   ./run.sh test     install what is missing, build, run every test
#   ./run.sh demo     a real transfer to the simulated receiver over a pseudo-terminal
#   ./run.sh package  the Debian packages quorvel and quorvel-cli, in build/package/
#   ./run.sh bench    build, then the whole-program figures beside their targets, written to
#                     bench/RESULTS.md (--quick: one short run of each; --full: 1 MB, five runs)
#   ./run.sh bench --micro [ARGS]   the in-process micro-benchmarks (ARGS go to them)
#   ./run.sh windows  quorvel-send.exe and the Windows test programs (mingw-w64), and the zip,
#                     in build-windows/
#   ./run.sh soak [MINUTES] [PORTS]  transfers with random line faults for that long (default
#                     30 minutes, 3 ports), then their table; not part of the tests
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
BUILD="$ROOT/build"
WINDOWS_BUILD="$ROOT/build-windows"

# Debian packages the build and the tests need.
PACKAGES=(cmake g++ ninja-build pkg-config googletest libgtest-dev qt6-base-dev libcli11-dev nlohmann-json3-dev libudev-dev libbenchmark-dev python3 dpkg-dev file desktop-file-utils appstream
          fonts-liberation)
# The window's tests on a desktop: a virtual X server, a stock window manager and the tools
# that drive and measure it from outside.
PACKAGES+=(xvfb xauth openbox xdotool wmctrl x11-utils)

# The Windows programs: the cross compiler, GoogleTest's sources, Wine and socat for their tests.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64 googletest wine wine64 socat)

. "$ROOT/scripts/install_missing.sh"
. "$ROOT/scripts/serial_guard.sh"

build() {
    install_missing "${PACKAGES[@]}"
    local gen=()
    command -v ninja >/dev/null && gen=(-G Ninja)
    if [ ! -f "$BUILD/CMakeCache.txt" ]; then
        cmake -S "$ROOT" -B "$BUILD" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON \
            -DQUORVEL_WINDOWS_BUILD_DIR="$WINDOWS_BUILD"
    elif ! grep -q "^QUORVEL_WINDOWS_BUILD_DIR:PATH=$WINDOWS_BUILD\$" "$BUILD/CMakeCache.txt"; then
        cmake -B "$BUILD" -DQUORVEL_WINDOWS_BUILD_DIR="$WINDOWS_BUILD" >/dev/null
    fi
    cmake --build "$BUILD" -j "$(nproc)"
}

# quorvel-send.exe, static, and the Windows test programs that the wine tests run. The icon
# comes from the native build's icon tool.
build_windows() {
    install_missing "${WINDOWS_PACKAGES[@]}"
    local gen=() ico="$BUILD/res/icons/quorvel.ico"
    command -v ninja >/dev/null && gen=(-G Ninja)
    [ -f "$ico" ] || ico=
    if [ ! -f "$WINDOWS_BUILD/CMakeCache.txt" ]; then
        cmake -S "$ROOT" -B "$WINDOWS_BUILD" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_WERROR=ON \
            -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DQUORVEL_ICO_FILE="$ico"
    elif [ -n "$ico" ] && ! grep -q "^QUORVEL_ICO_FILE:FILEPATH=$ico\$" "$WINDOWS_BUILD/CMakeCache.txt"; then
        cmake -B "$WINDOWS_BUILD" -DQUORVEL_ICO_FILE="$ico" >/dev/null
    fi
    cmake --build "$WINDOWS_BUILD" -j "$(nproc)"
}

run_tests() {
    build
    build_windows
    # The tests never name the machine's own ports; the guard makes sure of what they cannot see.
    (run_guarded ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" "$@")
}

run_demo() {
    build
    exec "$ROOT/scripts/demo.sh" "$BUILD"
}

case "${1:-}" in
    "") build
        if [ -x "$BUILD/app/quorvel" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
            exec "$BUILD/app/quorvel"
        fi ;;
    test) shift; run_tests "$@" ;;
    demo) run_demo ;;
    # lintian checks the packages in the package test; only this command needs it.
    package) build; install_missing lintian; cpack --config "$BUILD/CPackConfig.cmake" ;;
    bench) shift; build
        if [ "${1:-}" = --micro ]; then
            shift
            (run_guarded "$BUILD/bench/quorvel_bench" "$@")
        else
            # lrzsz for the side-by-side rows, taskset for pinning the hosts.
            install_missing python3 lrzsz util-linux
            (run_guarded python3 "$ROOT/bench/bench.py" "$BUILD" "$@")
        fi ;;
    soak) shift; build; exec "$ROOT/scripts/soak.sh" "$BUILD" "$@" ;;
    windows) build; build_windows
        (cd "$WINDOWS_BUILD" && cpack -G ZIP --config CPackConfig.cmake >/dev/null)
        ls "$WINDOWS_BUILD"/package/*.zip ;;
    *) echo "usage: $0 [test|demo|package|bench|windows|soak]" >&2; exit 64 ;;
esac
