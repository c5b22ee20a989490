#!/usr/bin/env bash
# The project's one entry point.
#   ./run.sh          build (and open the window once it is built)
#   ./run.sh test     install what is missing, build, run every test; then the same suite under
#                     AddressSanitizer+UBSan, the threaded parts under ThreadSanitizer, and the
#                     fuzz targets (with options: only the plain suite, the options going to ctest)
#   ./run.sh sanitize the AddressSanitizer and ThreadSanitizer stages alone
#   ./run.sh fuzz [SECONDS]  the fuzz stage alone, SECONDS per target (default 20)
#   ./run.sh demo     a real transfer to the simulated receiver over a pseudo-terminal
#   ./run.sh package  the Debian packages quorvel and quorvel-cli, in build/package/
#   ./run.sh bench    build, then the whole-program figures beside their targets, written to
#                     bench/RESULTS.md (--quick: one short run of each; --full: 1 MB, five runs)
#   ./run.sh bench --micro [ARGS]   the in-process micro-benchmarks (ARGS go to them)
#   ./run.sh windows  quorvel.exe, quorvel-send.exe and the Windows test programs (mingw-w64),
#                     the installer and the zip, in build-windows/package/
#   ./run.sh soak [MINUTES] [PORTS]  transfers with random line faults for that long (default
#                     30 minutes, 3 ports), then their table; not part of the tests
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
BUILD="$ROOT/build"
WINDOWS_BUILD="$ROOT/build-windows"

# Debian packages the build and the tests need.
PACKAGES=(cmake g++ ninja-build pkg-config googletest libgtest-dev qt6-base-dev libcli11-dev nlohmann-json3-dev libudev-dev libbenchmark-dev python3 dpkg-dev file desktop-file-utils appstream
          fonts-liberation shared-mime-info)
# The window's tests on a desktop: a virtual X server, a stock window manager and the tools
# that drive and measure it from outside.
PACKAGES+=(xvfb xauth openbox xdotool wmctrl x11-utils)
# The window's accessible tree, read from outside as assistive technology reads it.
PACKAGES+=(python3-pyatspi at-spi2-core dbus-x11)
# The flash record: SQLite embedded, PostgreSQL through libpq for many stations (the server
# binaries for the tests' own throwaway servers).
PACKAGES+=(libsqlite3-dev libpq-dev postgresql)
# The sender's JSON records checked against the schema in docs/ (the table test's validator).
PACKAGES+=(python3-jsonschema)
# The fuzz targets: clang with its libFuzzer and sanitizer runtimes.
FUZZ_PACKAGES=(clang libclang-rt-dev)

# The Windows programs: the cross compiler, GoogleTest's sources, Wine and socat for their tests.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64 googletest wine wine64 socat)
# The installer (NSIS) and a look at the programs' resources (the manifest).
WINDOWS_PACKAGES+=(nsis icoutils)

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

# quorvel.exe and quorvel-send.exe, static, the installer (when makensis is there) and the Windows
# test programs that the wine tests run. The icon comes from the native build's icon tool.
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

# ---------------------------------------------------------------------------------------------
# Sanitizer and fuzz stages (CMakePresets.json: asan, tsan, fuzz). Each builds in its own
# directory, build-<preset>. A sanitizer report fails the stage even when the program that made
# it was a child whose exit status a test expected to be non-zero: every report goes to a file
# in the build's sanitizer-reports/, and any file there is a failure. The only suppressions are
# in tests/sanitizers/, each with the reason the leak or race is not ours.

# How often each ThreadSanitizer test is run, until its first failure: a race shows only when
# the threads happen to meet, so each run is another chance. One round takes about 32 s on two
# cores; five keep the whole of ./run.sh test, the Windows stage included, inside its 30 minutes.
TSAN_REPEAT=${QUORVEL_TSAN_REPEAT:-5}
# Seconds each fuzz target runs in CI; the three together stay about a minute.
FUZZ_SECONDS=${QUORVEL_FUZZ_SECONDS:-20}
FUZZ_TARGETS=(fuzz_image_load fuzz_receiver_replies fuzz_sim_frames)

SAN_COMMON="halt_on_error=1:log_exe_name=1"

stage_time() {  # NAME START: says how long the stage took
    echo "run.sh: stage $1 took $(( $(date +%s) - $2 )) s"
}

preset_build() {  # PRESET [TARGET...]
    local preset=$1; shift
    [ -f "$ROOT/build-$preset/CMakeCache.txt" ] || cmake --preset "$preset" -S "$ROOT" >/dev/null
    local targets=()
    for t in "$@"; do targets+=(--target "$t"); done
    cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
}

# Fails when a sanitizer left a report in DIR, and shows the reports.
check_reports() {
    local dir=$1 reports
    reports=$(find "$dir" -type f 2>/dev/null | sort)
    [ -z "$reports" ] && return 0
    echo "run.sh: sanitizer reports in $dir:" >&2
    for r in $reports; do echo "--- $r" >&2; cat "$r" >&2; done
    return 1
}

sanitizer_ctest() {  # BUILD-DIR CTEST-ARGS...: the suite with every report kept in a file
    local dir=$1; shift
    local reports="$dir/sanitizer-reports" rc=0
    rm -rf "$reports"; mkdir -p "$reports"
    (
        export ASAN_OPTIONS="$SAN_COMMON:detect_leaks=1:detect_stack_use_after_return=1:log_path=$reports/asan"
        export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0"
        export UBSAN_OPTIONS="$SAN_COMMON:print_stacktrace=1:log_path=$reports/ubsan"
        export TSAN_OPTIONS="$SAN_COMMON:second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$ROOT/tests/sanitizers/tsan.supp:print_suppressions=0"
        run_guarded ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@"
    ) || rc=$?
    check_reports "$reports" || rc=1
    return $rc
}

run_asan() {
    local t0; t0=$(date +%s)
    preset_build asan
    stage_time asan-build "$t0"; t0=$(date +%s)
    # The whole suite, the window's tests (offscreen) included, but for the slow ones: they wait
    # out real time (a 150 s save, 1501 read windows, long fault tables) on code paths that the
    # quick tests run here too, and the plain suite runs them all. With them this stage alone
    # took a third of the 30 minutes on two cores.
    sanitizer_ctest "$ROOT/build-asan" -LE slow
    stage_time asan-suite "$t0"
}

run_tsan() {
    local t0; t0=$(date +%s)
    # No Qt in this build: Debian's Qt is not built for ThreadSanitizer, and its queued calls
    # and its own threads would be reported as races that are not ours. The window's tests run
    # in the asan build instead.
    preset_build tsan
    stage_time tsan-build "$t0"; t0=$(date +%s)
    # Every test of this build (engine, link, simulator, command line, the owner's call queue),
    # repeated. Not the slow one: it waits out 1501 read timeouts of one thread, which the
    # plain and the asan suites already do, and would cost this stage 75 s a round.
    # Nor the timing ones: they need replies within the protocol's windows, which this build's
    # slowdown does not promise.
    sanitizer_ctest "$ROOT/build-tsan" -LE "slow|timing" --repeat "until-fail:$TSAN_REPEAT"
    stage_time "tsan-suite-x$TSAN_REPEAT" "$t0"
}

run_sanitizers() {
    install_missing "${PACKAGES[@]}"
    run_asan
    run_tsan
}

# Each target: first every kept regression input and the seed corpus, once each; then fuzzing
# from the corpus for SECONDS. A crash, leak, timeout or sanitizer report fails the stage, and
# the input that caused it is copied to tests/fuzz/regressions/TARGET/ (commit it: from then on
# it runs first, every time) and printed, so that it survives a CI machine that is thrown away.
run_fuzz() {
    local seconds=${1:-$FUZZ_SECONDS} t0 rc=0
    install_missing "${PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
    t0=$(date +%s)
    preset_build fuzz quorvel_fuzzers
    stage_time fuzz-build "$t0"; t0=$(date +%s)
    local out="$ROOT/build-fuzz/fuzzing"
    for target in "${FUZZ_TARGETS[@]}"; do
        local exe="$ROOT/build-fuzz/tests/fuzz/$target"
        local seeds="$ROOT/tests/fuzz/corpus/$target" kept="$ROOT/tests/fuzz/regressions/$target"
        local work="$out/$target/corpus" artifacts="$out/$target/artifacts/"
        rm -rf "$out/$target"; mkdir -p "$work" "$artifacts"
        local known=()
        for f in "$kept"/* "$seeds"/*; do [ -f "$f" ] && known+=("$f"); done
        # -max_len: the largest seed is a two-packet image (2106 bytes); room for four packets.
        local opts=(-max_len=4300 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
                    "-artifact_prefix=$artifacts")
        if [ ${#known[@]} -gt 0 ] &&
            ! (run_guarded "$exe" "${opts[@]}" "${known[@]}") >"$out/$target/replay.log" 2>&1; then
            echo "run.sh: $target fails on a kept or seed input:" >&2
            tail -n 40 "$out/$target/replay.log" >&2
            rc=1; continue
        fi
        if ! (run_guarded "$exe" "${opts[@]}" -max_total_time="$seconds" "$work" "$seeds") \
            >"$out/$target/fuzz.log" 2>&1; then
            echo "run.sh: $target found a fault:" >&2
            grep -v -E '^#[0-9]+.*(NEW|REDUCE|pulse)|NEW_FUNC' "$out/$target/fuzz.log" | tail -n 60 >&2
            mkdir -p "$kept"
            for a in "$artifacts"*; do
                [ -f "$a" ] || continue
                cp "$a" "$kept/"
                echo "run.sh: kept as $kept/$(basename "$a"); its bytes:" >&2
                od -A d -t x1 "$a" | head -n 80 >&2
            done
            rc=1; continue
        fi
        echo "run.sh: $target: $(grep -E '^stat::number_of_executed_units' "$out/$target/fuzz.log" | awk '{print $2}') runs in ${seconds} s, $(find "$work" -type f | wc -l) inputs in its corpus, ${#known[@]} kept and seed inputs replayed"
    done
    stage_time fuzz-run "$t0"
    return $rc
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
    test) shift
        if [ $# -gt 0 ]; then run_tests "$@"; exit; fi
        t0=$(date +%s); run_tests; stage_time suite "$t0"
        run_sanitizers
        run_fuzz ;;
    sanitize) run_sanitizers ;;
    fuzz) shift; run_fuzz "$@" ;;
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
        ls "$WINDOWS_BUILD"/package/*-setup.exe "$WINDOWS_BUILD"/package/*.zip ;;
    *) echo "usage: $0 [test|sanitize|fuzz|demo|package|bench|windows|soak]" >&2; exit 64 ;;
esac
