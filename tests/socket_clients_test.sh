#!/bin/bash
# The socket's clients carry no port access: zr4-didoctl, zr4-dido-mqtt and
# zr4-dido-web name pins by the header-only pin table and neither load the
# board library nor hold any of it (its calls, ioperm). The daemon, which
# does link it, shows that the checks see a linked library.
#
#   tests/socket_clients_test.sh DAEMON CLIENT...
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
[ $# -ge 2 ] || fail "usage: $0 DAEMON CLIENT..."
daemon=$1
shift

# Each list is taken whole before it is searched (no early exit of a reader
# under pipefail).
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'; }
imported() { nm -D --undefined-only "$1" | awk '{print $NF}'; }
own() { nm -P "$1" | awk '{print $1}'; }
board='^(zr4dido_|ioperm$|iopl$)'

grep -qx 'libzr4dido\.so\.1' <<<"$(needed "$daemon")" || fail "$daemon does not load libzr4dido.so.1"
grep -qx 'zr4dido_open' <<<"$(imported "$daemon")" || fail "$daemon does not import zr4dido_open"

for client in "$@"; do
    name=$(basename "$client")
    [ -x "$client" ] || fail "$client is not a program"
    libraries=$(needed "$client")
    imports=$(imported "$client")
    symbols=$(own "$client")
    [ -n "$libraries" ] && [ -n "$imports" ] || fail "$name: no dynamic section to check"
    [ -n "$symbols" ] || fail "$name has no symbol table to check (stripped?)"
    ! grep -q '^libzr4dido' <<<"$libraries" || fail "$name loads the board library"
    ! grep -qE "$board" <<<"$imports" || fail "$name imports $(grep -E "$board" <<<"$imports" | xargs)"
    ! grep -qE "$board" <<<"$symbols" || fail "$name holds $(grep -E "$board" <<<"$symbols" | xargs)"
    echo "$name: no board library ($(wc -l <<<"$libraries") libraries, $(wc -l <<<"$symbols") symbols)"
done
