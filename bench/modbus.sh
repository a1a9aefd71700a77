#!/usr/bin/env bash
# Read requests per second and latency of zr4-didod's Modbus face over
# loopback, against a bare libmodbus server with an in-memory map on the same
# machine, in one run; prints both and their ratio.
#
#   bench/modbus.sh [BUILD_DIR]
#
# The face runs in zr4-didod under vboard, as the tests run it: the daemon's
# poll of the pins (through vboard's ptrace stops) shares its one loop.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target modbus_bench zr4-didod vboard >/dev/null

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
scratch=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

bare_port=$(free_port)
"$build/modbus_bench" serve "$bare_port" 600 >"$scratch/bare.out" &
pids+=($!)

face_port=$(free_port)
what="zr4-didod under vboard (polling every 10 ms)"
cat >"$scratch/zr4-didod.conf" <<CONF
[daemon]
socket = $scratch/zr4-didod.sock
runtime_dir = $scratch
state_dir = $scratch
user = root
group = root
poll_ms = 10
[modbus]
listen = 127.0.0.1:$face_port
max_clients = 32
CONF
"$build/vboard" --state "$scratch/board.state" -- "$build/zr4-didod" --config "$scratch/zr4-didod.conf" \
    2>"$scratch/face.log" &
pids+=($!)

# Both listening?
for port in "$bare_port" "$face_port"; do
    for _ in $(seq 100); do
        (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
        sleep 0.1
    done
done

run() { "$build/modbus_bench" load "$1" "$2" "$3"; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

echo "face: $what"
printf '%-24s %12s %12s %10s %10s\n' "" "requests/s" "ratio" "p50 us" "p99 us"
for shape in "1 20000" "16 2000"; do
    set -- $shape
    run "$face_port" "$1" 500 >/dev/null # warm-up
    bare=$(run "$bare_port" "$1" "$2")
    face=$(run "$face_port" "$1" "$2")
    ratio=$(awk -v a="$(field rate "$face")" -v b="$(field rate "$bare")" 'BEGIN { printf "%.2f", a / b }')
    p99=$(awk -v a="$(field p99_us "$face")" -v b="$(field p99_us "$bare")" 'BEGIN { printf "%.2f", a / b }')
    printf '%-24s %12s %12s %10s %10s\n' "bare, $1 x $2" "$(field rate "$bare")" "" "$(field p50_us "$bare")" \
        "$(field p99_us "$bare")"
    printf '%-24s %12s %12s %10s %10s\n' "face, $1 x $2" "$(field rate "$face")" "$ratio" "$(field p50_us "$face")" \
        "$(field p99_us "$face")"
    echo "  face/bare: rate x$ratio, p99 x$p99"
done
