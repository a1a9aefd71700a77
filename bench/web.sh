#!/usr/bin/env bash
# zr4-dido-web's speed and cost: edge-to-browser latency (an input flipped
# with vboard to the edge event at each client of /api/events, p50 and p99
# in poll periods) with 1 and 50 clients, /api/pins requests per second,
# and the server's CPU and RSS at rest and with 50 event clients.
#
#   bench/web.sh [BUILD_DIR]
#
# zr4-didod runs under vboard polling every 10 ms, zr4-dido-web natively,
# both on loopback in a scratch folder; the tests' harness starts them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target zr4-dido-web zr4-didod vboard ZR4_DIDO >/dev/null
exec /usr/bin/python3 bench/web.py --web "$build/zr4-dido-web" --daemon "$build/zr4-didod" \
    --vboard "$build/vboard" --tool "$build/ZR4_DIDO"
