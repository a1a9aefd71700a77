#!/usr/bin/env bash
# The whole stack in one command, on the virtual board: zr4-didod under
# vboard, a mosquitto of its own and the MQTT bridge (when mosquitto is
# installed), and the web panel, all in a temporary folder, on free loopback
# ports. It prints the panel's address, the MQTT topics and the lines to try,
# then runs until Ctrl-C or SIGTERM, which stop everything it started and
# remove the folder.
#
#   examples/tour.sh [--build-dir DIR]
#
# The programs come from DIR, else from build/ when it was configured with
# the service, the bridge and the panel (the default preset), else from
# build-packages/ (the packages preset, configured here on a fresh clone).
# Whatever of them is not built yet, or out of date, is built first; the
# test suite is not.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
programs=(vboard zr4-didod zr4-didoctl zr4-dido-mqtt zr4-dido-web)

build=
case "${1:-}" in
    --build-dir) build=$(realpath "${2:?--build-dir needs a folder}") ;;
    "") ;;
    *) echo "usage: examples/tour.sh [--build-dir DIR]" >&2; exit 2 ;;
esac
with_everything() { # DIR: configured with the service, the bridge and the panel
    local option
    for option in ZR4_DIDO_SERVICE ZR4_DIDO_MQTT ZR4_DIDO_WEB; do
        grep -q "^$option:BOOL=ON\$" "$1/CMakeCache.txt" 2>/dev/null || return 1
    done
}
if [ -z "$build" ]; then
    if with_everything "$source_dir/build"; then
        build=$source_dir/build
    else
        build=$source_dir/build-packages
        if [ ! -f "$build/CMakeCache.txt" ]; then
            echo "tour: configuring $build (the packages preset)"
            (cd "$source_dir" && cmake --preset packages >/dev/null)
        fi
    fi
fi
with_everything "$build" || { echo "tour: $build lacks the service, the bridge or the panel" >&2; exit 1; }
echo "tour: building ${programs[*]} in $build (minutes the first time)"
if ! cmake --build "$build" --parallel "$(nproc)" --target "${programs[@]}" >"$build/tour-build.log" 2>&1; then
    tail -20 "$build/tour-build.log" >&2
    echo "tour: the build failed (the whole output is in $build/tour-build.log)" >&2
    exit 1
fi

# mosquitto is in /usr/sbin, which a user's PATH may lack.
mosquitto=$(PATH=$PATH:/usr/sbin command -v mosquitto || true)
command -v mosquitto_sub >/dev/null || mosquitto=

dir=$(mktemp -d "${TMPDIR:-/tmp}/zr4-tour.XXXXXX")
pids=()
# Everything started is stopped by its pid and waited for; then the folder goes.
stop() {
    trap - INT TERM EXIT
    local pid
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$dir"
}
trap 'stop; echo "tour: stopped"; exit 0' INT TERM
trap stop EXIT
give_up() { # MESSAGE LOG
    echo "tour: $1" >&2
    [ ! -f "$2" ] || sed 's/^/  /' "$2" >&2
    exit 1
}
free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The daemon, on a board of its own, as this user; lamp and door named.
socket=$dir/zr4-didod.sock
cat >"$dir/zr4-didod.conf" <<EOF
[daemon]
socket = $socket
runtime_dir = $dir
state_dir = $dir
user = $(id -un)
group = $(id -gn)

[pin 01]
name = lamp
direction = out
initial = 0

[pin 11]
name = door
direction = in
EOF
"$build/vboard" --state "$dir/board.state" -- "$build/zr4-didod" --config "$dir/zr4-didod.conf" \
    2>"$dir/zr4-didod.log" &
daemon=$!
pids+=("$daemon")
for ((i = 0; ; i++)); do
    "$build/zr4-didoctl" --socket "$socket" status >/dev/null 2>&1 && break
    kill -0 "$daemon" 2>/dev/null && [ "$i" -lt 100 ] || give_up "the daemon did not start" "$dir/zr4-didod.log"
    sleep 0.1
done

# A broker on a free loopback port, and the bridge on it.
broker='' port=''
if [ -n "$mosquitto" ]; then
    for _ in 1 2 3 4 5; do # a port found free may be taken before mosquitto has it
        port=$(free_port)
        printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$dir/mosquitto.conf"
        "$mosquitto" -c "$dir/mosquitto.conf" 2>"$dir/mosquitto.log" &
        broker=$!
        for ((i = 0; i < 100; i++)); do
            (: <"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
            kill -0 "$broker" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$broker" 2>/dev/null && break
        wait "$broker" || true
        broker=
    done
    [ -n "$broker" ] || give_up "mosquitto did not start" "$dir/mosquitto.log"
    pids+=("$broker")
    printf '[mqtt]\nbroker = 127.0.0.1:%s\nboard = tour\nsocket = %s\n' "$port" "$socket" >"$dir/zr4-dido-mqtt.conf"
    "$build/zr4-dido-mqtt" --config "$dir/zr4-dido-mqtt.conf" 2>"$dir/zr4-dido-mqtt.log" &
    bridge=$!
    pids+=("$bridge")
fi

# The panel on a free loopback port: its log line names it.
printf '[web]\nlisten = 127.0.0.1:0\nsocket = %s\n' "$socket" >"$dir/zr4-dido-web.conf"
"$build/zr4-dido-web" --config "$dir/zr4-dido-web.conf" 2>"$dir/zr4-dido-web.log" &
panel=$!
pids+=("$panel")
url=
for ((i = 0; ; i++)); do
    url=$(sed -n 's|^zr4-dido-web: listening on \(http://[^ ]*\)$|\1|p' "$dir/zr4-dido-web.log")
    [ -z "$url" ] || break
    kill -0 "$panel" 2>/dev/null && [ "$i" -lt 100 ] || give_up "the panel did not start" "$dir/zr4-dido-web.log"
    sleep 0.1
done
if [ -n "$broker" ]; then
    for ((i = 0; ; i++)); do
        [ "$(timeout 5 mosquitto_sub -p "$port" -t zr4dido/tour/status -C 1 -W 1 2>/dev/null)" = online ] && break
        kill -0 "$bridge" 2>/dev/null && [ "$i" -lt 20 ] || give_up "the bridge is not online" "$dir/zr4-dido-mqtt.log"
    done
fi

cat <<EOF

The tour runs in $dir; Ctrl-C stops it and removes the folder.
Output 01 is named lamp, input 11 door; the programs' logs are the folder's *.log.

  The web panel:      $url
EOF
if [ -n "$broker" ]; then
    cat <<EOF
  MQTT, all topics:   mosquitto_sub -p $port -t 'zr4dido/tour/#' -v
  Drive the lamp:     mosquitto_pub -p $port -t zr4dido/tour/01/set -m 1
EOF
else
    echo "  MQTT:               (no mosquitto: apt-get install mosquitto mosquitto-clients)"
fi
cat <<EOF
  Flip input 11:      $build/vboard --state $dir/board.state --pin 11=1
  Pulse output 01:    $build/zr4-didoctl --socket $socket pulse lamp=1 1000
  Read the pins:      $build/zr4-didoctl --socket $socket get
  Python:             ZR4DIDO_SOCKET=$socket PYTHONPATH=$source_dir/python /usr/bin/python3 $source_dir/examples/door_lamp.py

pids: ${pids[*]}
tour: ready
EOF

# Until a signal, or until a program ends by itself.
ended=
wait -n -p ended "${pids[@]}" || true
for name in zr4-didod:$daemon mosquitto:$broker zr4-dido-mqtt:${bridge:-} zr4-dido-web:$panel; do
    [ -z "$ended" ] || [ "${name#*:}" != "$ended" ] || give_up "${name%%:*} ended; stopping" "$dir/${name%%:*}.log"
done
exit 1
