#!/usr/bin/env bash
# The README's session with the daemon under vboard runs as written, as one
# script, from a folder whose build/ is this build.
#
#   tests/service/readme_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../script_setup.sh"

# NAME: the README's session whose configuration goes on with section NAME
# after [daemon].
session_of() {
    sed -n "/^    printf '\[daemon\].*group = %s\\\\n\[$1\]/,/^      kill \$!; wait )/p" "$source/README.md" | sed 's/^    //'
}
session=$(session_of 'pin 01')
[ "$(wc -l <<<"$session")" -ge 6 ] || fail "the README's session was not found: $session"
mkdir "$work/tree"
ln -s "$(realpath "$build")" "$work/tree/build"
out=$(cd "$work/tree" && timeout 60 bash -c "$session" 2>"$work/err") ||
    fail "the session failed: $out $(cat "$work/err")"
[ "$out" = "11 door in 1" ] || fail "the session printed '$out'; $(cat "$work/err" "$work/tree/daemon.log")"
grep -qx 'stopping on SIGTERM' "$work/tree/daemon.log" ||
    fail "the daemon was not stopped: $(cat "$work/tree/daemon.log")"
# The wait for the daemon is bounded and says why it gave up.
broken=${session//build\/zr4-didod/build\/no-such-daemon}
mkdir "$work/broken"
ln -s "$(realpath "$build")" "$work/broken/build"
if (cd "$work/broken" && timeout 30 bash -c "$broken" >/dev/null 2>"$work/broken-err"); then
    fail "the session went on without a daemon"
fi
grep -q 'no-such-daemon' "$work/broken-err" ||
    fail "the session gave up without saying why: $(cat "$work/broken-err")"

# The Modbus quick start, on a free port: both masters read and drive, and
# the watchdog trips.
modbus=$(session_of modbus)
[ "$(wc -l <<<"$modbus")" -ge 10 ] || fail "the README's Modbus session was not found: $modbus"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$work/modbus"
ln -s "$(realpath "$build")" "$work/modbus/build"
out=$(cd "$work/modbus" && timeout 60 bash -c "${modbus//1502/$port}" 2>"$work/err") ||
    fail "the Modbus session failed: $out $(cat "$work/err" "$work/modbus/modbus.log")"
grep -qx 'lamp 1 directions 16' <<<"$out" || fail "pymodbus did not see the lamp on: $out"
grep -qx '01 lamp out 0' <<<"$out" || fail "the watchdog did not drive the lamp low: $out"
grep -qE '^\[16\]:[[:space:]]+1$' <<<"$out" || fail "discrete input 16 does not show the trip: $out"
echo "readme: the service and Modbus sessions ran"
