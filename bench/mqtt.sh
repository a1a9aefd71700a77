#!/usr/bin/env bash
# zr4-dido-mqtt's latency and cost, on one mosquitto on loopback:
#   - edge to broker: from the input flipped in the board's state (vboard
#     --pin has returned) to the level message at a subscriber, p50/p99 in
#     poll periods, for 1 board and for BOARDS boards (default 20) at once;
#   - command to output: from the set message published to the output's
#     level in the board's state (read with vboard --show);
#   - messages per edge;
#   - the bridge's CPU and RSS at rest and under 100 edges/s.
#
#   bench/mqtt.sh [BUILD_DIR]        BOARDS=N POLL_MS=N to change the shape
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target zr4-dido-mqtt zr4-didod vboard >/dev/null
exec /usr/bin/python3 bench/mqtt_bench.py "$build" "${BOARDS:-20}" "${POLL_MS:-100}"
