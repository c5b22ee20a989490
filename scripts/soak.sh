#!/usr/bin/env bash
# The soak: transfer after transfer through the real engine, several ports at once, to
# simulated receivers with random line faults, then a table of transfers, bytes verified,
# faults, outcomes, corrupt successes (must be 0) and the sender's memory at the start and the
# end. Not part of CI.
#   scripts/soak.sh BUILD_DIR [MINUTES] [PORTS]
# The seed is printed; QUORVEL_SIM_SEED=N replays it. Runs with the machine's /dev/ttyS*
# hidden (root: a private mount namespace), since nothing here may touch the console.
set -euo pipefail
BUILD=${1:?build directory}
MINUTES=${2:-30}
PORTS=${3:-3}
SOAK="$BUILD/tests/soak/quorvel_soak"
[ -x "$SOAK" ] || { echo "soak.sh: $SOAK is not built" >&2; exit 2; }
SECONDS_TOTAL=$((MINUTES * 60))
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    exec unshare -m --propagation private bash -c \
        'for d in /dev/ttyS*; do [ -e "$d" ] && mount --bind /dev/null "$d"; done; exec "$@"' \
        soak "$SOAK" "$SECONDS_TOTAL" "$PORTS"
fi
exec "$SOAK" "$SECONDS_TOTAL" "$PORTS"
