#!/usr/bin/env bash
# A real transfer over a pseudo-terminal: the simulated receiver paced at 115200 baud, a sample
# image of 200 KB sent by quorvel-send, then the receiver's copy compared byte for byte.
#   scripts/demo.sh BUILD_DIR
set -euo pipefail
BUILD=${1:?usage: scripts/demo.sh BUILD_DIR}
. "$(dirname "$0")/make_image.sh"
SEND="$BUILD/cli/quorvel-send"
SIM="$BUILD/sim/quorvel-ird-sim"
DATA_SIZE=${QUORVEL_DEMO_SIZE:-204800}
for tool in "$SEND" "$SIM"; do
    [ -x "$tool" ] || { echo "demo: $tool is not built" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/quorvel-demo-XXXXXX)
SIM_PID=
cleanup() {
    if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then kill "$SIM_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

IMAGE="$WORK/demo.auc"
SEED=${QUORVEL_DEMO_SEED:-$(( (RANDOM << 15 | RANDOM) + 1 ))}
make_image "$IMAGE" "$DATA_SIZE" "$SEED"
echo "demo: sample image $IMAGE, $DATA_SIZE data bytes (QUORVEL_DEMO_SEED=$SEED makes it again)"

LINK="$WORK/ird"
RECEIVED="$WORK/received.auc"
"$SIM" --baud 115200 --link "$LINK" --out "$RECEIVED" --once >"$WORK/sim.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do
    [ -L "$LINK" ] && break
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.05
done
if [ ! -L "$LINK" ]; then
    echo "demo: the simulator did not come up" >&2
    cat "$WORK/sim.log" >&2
    exit 1
fi
case "$(readlink -f "$LINK")" in
    /dev/pts/*) ;;
    *) echo "demo: $LINK is no pseudo-terminal; refusing to send there" >&2; exit 1 ;;
esac
echo "demo: simulated receiver on $(readlink -f "$LINK") (link $LINK), paced at 115200 baud"

set +e
"$SEND" --port "$LINK" "$IMAGE"
SEND_STATUS=$?
set -e
echo "demo: quorvel-send exit status $SEND_STATUS"

for _ in $(seq 100); do
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.05
done
kill "$SIM_PID" 2>/dev/null || true
wait "$SIM_PID" 2>/dev/null || true
SIM_PID=
echo "demo: the simulator says:"
sed 's/^/    /' "$WORK/sim.log"

VERIFIED=1
if [ ! -f "$RECEIVED" ]; then
    echo "demo: the receiver stored nothing" >&2
    VERIFIED=0
elif [ "$(stat -c %s "$RECEIVED")" -eq "$(stat -c %s "$IMAGE")" ]; then
    cmp "$IMAGE" "$RECEIVED" || VERIFIED=0
else
    # A copy of the data alone.
    tail -c +65 "$IMAGE" | cmp - "$RECEIVED" || VERIFIED=0
fi
if [ "$VERIFIED" -eq 1 ]; then
    echo "demo: verified: the receiver holds the image byte for byte"
else
    echo "demo: verification FAILED: the receiver's copy differs" >&2
fi
[ "$SEND_STATUS" -eq 0 ] && [ "$VERIFIED" -eq 1 ]
