#!/usr/bin/env bash
# docs/mqtt.md's try of the MQTT bridge runs as written (on a free port
# instead of 18830), from a folder whose build/ is this build: the board
# comes online, output 01 is driven, and everything it starts is stopped.
#
#   tests/mqtt/readme_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../support/script_setup.sh"
source "$(dirname "$0")/../support/doc_blocks.sh"

try=$(doc_block "$source/docs/mqtt.md" commands 'mosquitto -p 18830')
[ "$(wc -l <<<"$try")" -ge 10 ] || fail "docs/mqtt.md's try was not found: $try"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir "$work/tree" "$work/tmp"
ln -s "$(realpath "$build")" "$work/tree/build"
out=$(cd "$work/tree" && TMPDIR=$work/tmp timeout 60 bash -c "${try//18830/$port}" 2>"$work/err") ||
    fail "the try failed: $out $(cat "$work/err")"
grep -qx 'zr4dido/demo/status online' <<<"$out" || fail "no online: $out $(cat "$work/err")"
grep -qx 'zr4dido/demo/01 1' <<<"$out" || fail "output 01 not driven: $out $(cat "$work/err")"
grep -qx 'zr4dido/demo/11/direction in' <<<"$out" || fail "no input 11: $out"
grep -q '^homeassistant/' <<<"$out" && fail "discovery outside zr4dido/# was shown"
# The daemon and the bridge each say so when they stop.
[ "$(grep -c 'stopping on SIGTERM' "$work/err")" -eq 2 ] ||
    fail "the daemon and the bridge were not both stopped: $(cat "$work/err")"
[ -z "$(ls -A "$work/tmp")" ] || fail "the try left $(ls -A "$work/tmp")"
echo "readme: the MQTT try ran"
