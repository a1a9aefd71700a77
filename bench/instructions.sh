#!/usr/bin/env bash
# Counts the instructions ZR4_DIDO executes, with callgrind, for the usage
# screen and for a run refused the port permission. The refused run is made
# without any privilege (as "nobody" when started as root), so the kernel
# refuses ioperm and no port is ever touched.
#
#   bench/instructions.sh [path/to/ZR4_DIDO] [limit]
set -euo pipefail

binary=$(realpath "${1:-build/ZR4_DIDO}")
limit=${2:-50000}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

unprivileged=()
if [ "$(id -u)" -eq 0 ]; then
    unprivileged=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all)
fi
# Refuse to measure the refused run where the process could get port access.
caps=$("${unprivileged[@]}" sh -c 'grep ^CapEff /proc/self/status' | awk '{print $2}')
if [ "$((16#$caps))" -ne 0 ]; then
    echo "the measuring process still holds capabilities ($caps); not running" >&2
    exit 2
fi

count() {
    local out
    out=$(cd /tmp && "$@" 2>&1 >/dev/null | grep -E '^==[0-9]+== Collected' | awk '{print $4}')
    echo "${out:?callgrind reported no count}"
}

# The run to be measured must be refused before it is measured.
status=0
(cd /tmp && "${unprivileged[@]}" "$binary" -get 12 >/dev/null 2>&1) || status=$?
if [ "$status" -ne 3 ]; then
    echo "ZR4_DIDO -get 12 ended with $status, not 3 (refused)" >&2
    exit 1
fi

callgrind=(valgrind --tool=callgrind --callgrind-out-file=/dev/null)
usage=$(count "${callgrind[@]}" "$binary" -h)
refused=$(count "${unprivileged[@]}" "${callgrind[@]}" "$binary" -get 12)

printf '%-28s %10s instructions\n' "ZR4_DIDO -h" "$usage" "ZR4_DIDO -get 12 (refused)" "$refused"
fail=0
for n in "$usage" "$refused"; do
    [ "$n" -le "$limit" ] || fail=1
done
[ "$fail" -eq 0 ] || { echo "over the limit of $limit instructions" >&2; exit 1; }
