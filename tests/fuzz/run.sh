#!/usr/bin/env bash
# Builds the fuzz target with the "fuzz" preset and runs it for a bounded
# time from the seed corpus. New inputs go to a scratch folder, so the
# committed corpus stays as it is; a crash leaves its input in build-fuzz/.
# The utility's own console output is discarded (-close_fd_mask).
#
#   tests/fuzz/run.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
log=build-fuzz/fuzz.log
status=0
build-fuzz/dido_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
    -artifact_prefix=build-fuzz/ "$scratch" tests/fuzz/corpus >"$log" 2>&1 || status=$?
grep -E '^#[0-9]+ +DONE|Done [0-9]+ runs' "$log" || true
if [ "$status" -ne 0 ]; then
    tail -40 "$log"
    echo "fuzzing found a failure (status $status); see $log" >&2
    exit 1
fi
