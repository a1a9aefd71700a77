#!/usr/bin/env bash
# Builds the fuzz targets with the "fuzz" preset and runs each for a bounded
# time from its seed corpus: dido_fuzz (the command line, tests/fuzz/corpus)
# and modbus_fuzz (zr4-didod's Modbus request path, tests/fuzz/modbus_corpus).
# New inputs go to a scratch folder, so the committed corpora stay as they
# are; a crash leaves its input in build-fuzz/. The utility's own console
# output is discarded (-close_fd_mask).
#
#   tests/fuzz/run.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
for pair in dido_fuzz:corpus modbus_fuzz:modbus_corpus; do
    target=${pair%%:*}
    corpus=tests/fuzz/${pair#*:}
    log=build-fuzz/$target.log
    mkdir -p "$scratch/$target"
    status=0
    build-fuzz/$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
        -artifact_prefix=build-fuzz/"$target"- "$scratch/$target" "$corpus" >"$log" 2>&1 || status=$?
    echo "$target: $(grep -E '^#[0-9]+ +DONE|Done [0-9]+ runs' "$log" | tail -1 || true)"
    if [ "$status" -ne 0 ]; then
        tail -40 "$log"
        echo "fuzzing $target found a failure (status $status); see $log" >&2
        failed=1
    fi
done
exit "$failed"
