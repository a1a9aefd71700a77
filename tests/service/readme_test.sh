#!/usr/bin/env bash
# The README's session with the daemon under vboard runs as written, as one
# script, from a folder whose build/ is this build; then the README's Python
# example and examples/door_lamp.py against a daemon of their own.
#
#   tests/service/readme_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../support/script_setup.sh"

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
grep -qx 'lamp 1 directions 240' <<<"$out" || fail "pymodbus did not see the lamp on: $out"
grep -qx '01 lamp out 0' <<<"$out" || fail "the watchdog did not drive the lamp low: $out"
grep -qE '^\[16\]:[[:space:]]+1$' <<<"$out" || fail "discrete input 16 does not show the trip: $out"
echo "readme: the service and Modbus sessions ran"

# Run after the README's line that goes to a scratch folder, from the top of
# a tree, the two sessions leave nothing there.
scratch=$(sed -n 's/^    \(cd "$(mktemp -d)" && ln -s "$OLDPWD\/build" build\)$/\1/p' "$source/README.md")
[ -n "$scratch" ] || fail "the README's line to a scratch folder was not found"
mkdir "$work/clean" "$work/tmp"
ln -s "$(realpath "$build")" "$work/clean/build"
(cd "$work/clean" && TMPDIR=$work/tmp timeout 90 bash -c "$scratch
$session
${modbus//1502/$port}") >"$work/out" 2>&1 || fail "the sessions in a scratch folder: $(cat "$work/out")"
[ "$(ls -A "$work/clean")" = build ] || fail "the sessions left in the tree: $(ls -A "$work/clean")"
echo "readme: the sessions leave the tree as it was"

# The README's Python example and examples/door_lamp.py, with the package
# from this tree, against a daemon whose pins have the names they use and
# whose door (input 11) opens and closes every 0.2 s.
tree=$work/tree
mkdir "$work/py" # a runtime folder of its own: this daemon applies the boot defaults
printf '[daemon]\nsocket = %s/py.sock\nruntime_dir = %s/py\nuser = root\ngroup = root\n' "$tree" "$work" >"$tree/py.conf"
printf '[pin 11]\nname = door\ndirection = in\n[pin 01]\nname = lamp\ndirection = out\ninitial = 0\n' >>"$tree/py.conf"
"$build/vboard" --state "$tree/py.state" -- "$build/zr4-didod" --config "$tree/py.conf" 2>"$work/py.err" &
daemon=$!
( while :; do
      "$build/vboard" --state "$tree/py.state" --pin 11=1; sleep 0.2
      "$build/vboard" --state "$tree/py.state" --pin 11=0; sleep 0.2
  done ) >/dev/null 2>&1 &
door=$!
trap 'kill $door 2>/dev/null || true; kill -9 $daemon 2>/dev/null || true; rm -rf "$work"' EXIT
package=$(realpath "$source/python")
examples=$(realpath "$source/examples")
py() { (cd "$tree" && ZR4DIDO_SOCKET=$tree/py.sock PYTHONPATH=$package PYTHONDONTWRITEBYTECODE=1 \
    timeout 60 /usr/bin/python3 "$@"); }
ctl() { "$build/zr4-didoctl" --socket "$tree/py.sock" "$@"; }
for _ in $(seq 200); do
    ctl status >/dev/null 2>&1 && break
    sleep 0.05
done
example=$(sed -n '/^    import asyncio$/,/^    asyncio.run(main())$/p' "$source/README.md" | sed 's/^    //')
[ "$(wc -l <<<"$example")" -ge 20 ] || fail "the README's Python example was not found: $example"
out=$(py -c "$example" 2>&1) || fail "the Python example failed: $out $(cat "$work/py.err")"
grep -q "^Pin(pin=11, name='door', direction='in', level=[01]) Pin(pin=11, name='door'" <<<"$out" ||
    fail "the Python example's get: $out"
grep -qE '^11 door (rising|falling) [01] [0-9]+ 20[0-9-]+ [0-9:.]+\+00:00$' <<<"$out" ||
    fail "the Python example's monitor: $out"
grep -q "^Edge(pin=11, name='door', edge='\(rising\|falling\)'" <<<"$out" ||
    fail "the Python example's async monitor: $out"
echo "readme: the Python example ran"

ctl wait lamp low --timeout 5000 >/dev/null || fail "the lamp stays on"
edges() { py -c 'import zr4dido; print(zr4dido.Client().status().pins[0].edges)'; }
before=$(edges)
out=$(py "$examples/door_lamp.py" --ms 300 --times 1) || fail "door_lamp.py failed: $out"
[[ "$out" =~ ^"door opened at "[0-9:]{8}": lamp on for 300 ms"$ ]] || fail "door_lamp.py printed '$out'"
ctl wait lamp low --timeout 5000 >/dev/null || fail "the lamp stays on"
[ "$(edges)" = $((before + 2)) ] || fail "the lamp was not pulsed once: $before, then $(edges) edges"
echo "readme: examples/door_lamp.py ran"
kill $door
kill -TERM $daemon
wait $daemon || fail "the daemon ended with $?: $(cat "$work/py.err")"
