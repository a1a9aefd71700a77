#!/usr/bin/env bash
# What a port access costs under vboard: bench/contention_user reads
# snapshots back to back for SECONDS (its handle holding a lock file of its
# own, so that nothing waits for another user of the board), ROUNDS times,
# on a state file. Prints the port accesses of one snapshot (from vboard's
# trace), then per round the median and mean time of a snapshot and of one
# port access (the snapshot's time over its accesses), and the median round.
#
#   bench/vboard_access.sh [BUILD_DIR] [ROUNDS] [SECONDS]
set -euo pipefail

build=$(realpath "${1:-build}")
rounds=${2:-5}
seconds=${3:-2}
vboard=$build/vboard
program=$build/bench/contention_user
for f in "$vboard" "$program"; do
    [ -x "$f" ] || { echo "$f is missing: build first" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run() { "$vboard" --state "$work/board.state" "$@"; }

# The port accesses of one snapshot: of a run of 0.2 s over its calls, less
# those of the open and the close (a run of no time makes one call).
accesses() { # SECONDS: "calls accesses"
    local line
    line=$(run --trace "$work/trace" -- "$program" "$1" "$work/lock")
    echo "$(sed -E 's/^calls=([0-9]+).*/\1/' <<<"$line") $(grep -cE '^(in|out) ' "$work/trace")"
    rm -f "$work/trace"
}
read -r calls_one accesses_one < <(accesses 0)
read -r calls_many accesses_many < <(accesses 0.2)
per_snapshot=$(((accesses_many - accesses_one) / (calls_many - calls_one)))
echo "port accesses per snapshot: $per_snapshot"
printf '%-6s %14s %14s %14s %14s\n' round "snapshot p50" "snapshot mean" "access p50" "access mean"
results=()
for r in $(seq "$rounds"); do
    line=$(run -- "$program" "$seconds" "$work/lock")
    p50=$(sed -E 's/.*p50_us=([0-9.]+).*/\1/' <<<"$line")
    mean=$(sed -E 's/.*mean_us=([0-9.]+).*/\1/' <<<"$line")
    results+=("$p50 $mean")
    awk -v r="$r" -v p="$p50" -v m="$mean" -v n="$per_snapshot" \
        'BEGIN { printf "%-6s %11.1f us %11.1f us %11.1f us %11.1f us\n", r, p, m, p / n, m / n }'
done
# The median round, of the medians and of the means each.
median() {
    printf '%s\n' "${results[@]}" | cut -d' ' -f"$1" | sort -n |
        awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
awk -v p="$(median 1)" -v m="$(median 2)" -v n="$per_snapshot" \
    'BEGIN { printf "%-6s %11.1f us %11.1f us %11.1f us %11.1f us\n", "median", p, m, p / n, m / n }'
