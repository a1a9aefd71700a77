#!/usr/bin/env bash
# docs/service.md's session with the daemon under vboard runs as written, as
# one script, from a folder whose build/ is this build, and cleans up after
# itself; so does docs/modbus.md's quick start; then docs/python.md's example
# and examples/door_lamp.py run against a daemon of their own.
#
#   tests/service/readme_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../support/script_setup.sh"
source "$(dirname "$0")/../support/doc_blocks.sh"

session=$(doc_block "$source/docs/service.md" commands 'get door')
[ "$(wc -l <<<"$session")" -ge 6 ] || fail "docs/service.md's session was not found: $session"
mkdir "$work/tree" "$work/tmp"
ln -s "$(realpath "$build")" "$work/tree/build"
out=$(cd "$work/tree" && TMPDIR=$work/tmp timeout 60 bash -c "$session" 2>"$work/err") ||
    fail "the session failed: $out $(cat "$work/err")"
[ "$out" = "11 door in 1" ] || fail "the session printed '$out'; $(cat "$work/err")"
grep -qx "zr4-didod: stopping on SIGTERM" "$work/err" || fail "the daemon was not stopped: $(cat "$work/err")"
# Its files were in a folder of its own, which it removed.
[ -z "$(ls -A "$work/tmp")" ] || fail "the session left $(ls -A "$work/tmp")"
[ "$(ls -A "$work/tree")" = build ] || fail "the session left $(ls -A "$work/tree")"
# The wait for the daemon is bounded and says why it gave up.
broken=${session//build\/zr4-didod/build\/no-such-daemon}
mkdir "$work/broken"
ln -s "$(realpath "$build")" "$work/broken/build"
if (cd "$work/broken" && TMPDIR=$work/tmp timeout 30 bash -c "$broken" >/dev/null 2>"$work/broken-err"); then
    fail "the session went on without a daemon"
fi
grep -q 'no-such-daemon' "$work/broken-err" ||
    fail "the session gave up without saying why: $(cat "$work/broken-err")"
[ -z "$(ls -A "$work/tmp")" ] || fail "the session that gave up left $(ls -A "$work/tmp")"

# The Modbus quick start, on a free port: both masters read and drive, and
# the watchdog trips.
modbus=$(doc_block "$source/docs/modbus.md" commands 'mbpoll')
[ "$(wc -l <<<"$modbus")" -ge 10 ] || fail "docs/modbus.md's session was not found: $modbus"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$work/modbus"
ln -s "$(realpath "$build")" "$work/modbus/build"
out=$(cd "$work/modbus" && TMPDIR=$work/tmp timeout 60 bash -c "${modbus//1502/$port}" 2>"$work/err") ||
    fail "the Modbus session failed: $out $(cat "$work/err")"
grep -qx 'lamp 1 directions 240' <<<"$out" || fail "pymodbus did not see the lamp on: $out"
grep -qx '01 lamp out 0' <<<"$out" || fail "the watchdog did not drive the lamp low: $out"
grep -qE '^\[16\]:[[:space:]]+1$' <<<"$out" || fail "discrete input 16 does not show the trip: $out"
[ -z "$(ls -A "$work/tmp")" ] || fail "the Modbus session left $(ls -A "$work/tmp")"
echo "readme: the service and Modbus sessions ran"

# docs/python.md's example and examples/door_lamp.py, with the package
# from this tree, against a daemon whose pins have the names they use and
# whose door (input 11) opens and closes every 0.2 s.
tree=$work/tree
mkdir "$work/py" # a runtime folder of its own: this daemon applies the boot defaults
printf '[daemon]\nsocket = %s/py.sock\nruntime_dir = %s/py\nstate_dir = %s/py\nuser = root\ngroup = root\n' "$tree" "$work" "$work" >"$tree/py.conf"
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
example=$(doc_block "$source/docs/python.md" python 'asyncio.run(main())')
[ "$(wc -l <<<"$example")" -ge 20 ] || fail "docs/python.md's example was not found: $example"
out=$(py -c "$example" 2>&1) || fail "the Python example failed: $out $(cat "$work/py.err")"
grep -q "^Pin(pin=11, name='door', direction='in', level=[01], pulses=[0-9]*, frequency_hz=.*) Pin(pin=11, name='door'" <<<"$out" ||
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
