#!/usr/bin/env bash
# The soak: transfer after transfer through the real engine, several ports at once, to
# simulated receivers with random line faults, then a table of transfers, bytes verified,
# faults, outcomes, corrupt successes (must be 0) and the sender's memory at the start and the
# end. Not part of CI.
#   scripts/soak.sh BUILD_DIR [MINUTES] [PORTS]
# The seed is printed; QUORVEL_SIM_SEED=N replays it (QUORVEL_SOAK_VERBOSE=1 prints every
# transfer). Runs with the machine's own serial ports hidden, as the tests do.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:?build directory}
MINUTES=${2:-30}
PORTS=${3:-3}
SOAK="$BUILD/tests/soak/quorvel_soak"
[ -x "$SOAK" ] || { echo "soak.sh: $SOAK is not built" >&2; exit 2; }
. "$ROOT/scripts/serial_guard.sh"
run_guarded "$SOAK" "$((MINUTES * 60))" "$PORTS"
