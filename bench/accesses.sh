#!/usr/bin/env bash
# Counts the port accesses of each libzr4dido call, from vboard's trace of
# bench/library_calls (which opens the board, makes one call and closes
# it), less those of the open alone. Fails when a call needs more than its
# limit: a snapshot at most 13, the levels alone exactly 9, a one-pin get
# exactly 14, several outputs in one register at most 13.
#
#   bench/accesses.sh [BUILD_DIR]
set -euo pipefail

build=$(realpath "${1:-build}")
vboard=$build/vboard
program=$build/bench/library_calls
for f in "$vboard" "$program"; do
    [ -x "$f" ] || { echo "$f is missing: build first" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The port accesses of `library_calls CALL` under vboard.
accesses() {
    "$vboard" --trace "$work/trace" -- "$program" "$1" >/dev/null
    grep -cE '^(in|out) ' "$work/trace"
    rm -f "$work/trace"
}

open=$(accesses open)
printf '%-44s %8s %8s\n' "call" accesses limit
printf '%-44s %8s %8s\n' "zr4dido_open (the GPIO group enable)" "$open" ""
fail=0
while IFS='|' read -r call description limit; do
    n=$(($(accesses "$call") - open))
    verdict=""
    case $limit in
        "="*) [ "$n" -eq "${limit#=}" ] || verdict=FAIL ;;
        "<="*) [ "$n" -le "${limit#<=}" ] || verdict=FAIL ;;
    esac
    [ -z "$verdict" ] || fail=1
    printf '%-44s %8d %8s  %s\n' "$description" "$n" "$limit" "$verdict"
done <<'CALLS'
snapshot|zr4dido_read_snapshot|<=13
levels|zr4dido_read_levels|=9
get|zr4dido_get (one pin)|=14
set_output|zr4dido_set_output (one pin)|
outputs_one_register|zr4dido_set_outputs (3 pins, one register)|<=13
outputs_both_groups|zr4dido_set_outputs (2 pins, both groups)|
chip_id|zr4dido_chip_id (0x2E)|
CALLS
[ "$fail" -eq 0 ] || { echo "a call is over its limit" >&2; exit 1; }
