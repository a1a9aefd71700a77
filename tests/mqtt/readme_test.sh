#!/usr/bin/env bash
# The README's three-line try of the MQTT bridge runs as written (on a free
# port instead of 18830), after the service session's configuration, from a
# folder whose build/ is this build; everything it starts is stopped.
#
#   tests/mqtt/readme_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../support/script_setup.sh"

# The first session that writes my.conf (the Modbus quick start after it
# writes a configuration of its own).
config=$(sed -n "/^    printf '\\[daemon\\]/,/> my.conf\$/{p;/> my.conf\$/q}" "$source/README.md" | sed 's/^    //')
[ "$(wc -l <<<"$config")" -eq 2 ] || fail "the service session's my.conf was not found: $config"
try=$(sed -n '/^    mosquitto -p 18830 /,/^$/p' "$source/README.md" | sed -e 's/^    //' -e '/^$/d')
[ "$(wc -l <<<"$try")" -eq 3 ] || fail "the README's three lines were not found: $try"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir "$work/tree"
ln -s "$(realpath "$build")" "$work/tree/build"
# As a job-controlled shell, so that each background job is a process group
# of its own that the end of the script can stop by its id.
script="set -m
$config
${try//18830/$port}
kill -TERM \$(jobs -p); wait"
out=$(cd "$work/tree" && timeout 60 bash -c "$script" 2>"$work/err") ||
    fail "the try failed: $out $(cat "$work/err")"
grep -qx 'zr4dido/demo/status online' <<<"$out" || fail "no online: $out $(cat "$work/err")"
grep -qx 'zr4dido/demo/01 1' <<<"$out" || fail "output 01 not driven: $out $(cat "$work/err")"
grep -qx 'zr4dido/demo/11/direction in' <<<"$out" || fail "no input 11: $out"
grep -q '^homeassistant/' <<<"$out" && fail "discovery outside zr4dido/# was shown"
grep -q 'stopping on SIGTERM' "$work/err" || fail "the bridge was not stopped: $(cat "$work/err")"
echo "readme: the MQTT try ran"
