#!/usr/bin/env bash
# examples/tour.sh on this build: once driven through every face with the
# lines it prints (the input flipped, the output pulsed, zr4-didoctl on its
# socket, mosquitto_sub on its broker, GET /api/pins on its panel,
# examples/door_lamp.py with the Python client) and stopped with SIGTERM,
# once stopped with SIGINT (Ctrl-C); each time no process of it is left and
# its folder is gone.
#
#   tests/tour_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/support/script_setup.sh"
build=$(realpath "$build")
export TMPDIR=$work PYTHONDONTWRITEBYTECODE=1
tour=
pids=()
folder=/nonexistent
ended() { # PID SECONDS: PID, a child, has ended within SECONDS
    for _ in $(seq $(($2 * 10))); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}
# A test that fails with the tour running stops it, and what it started if
# the tour does not (those of its pids that still name its folder).
cleanup() {
    local pid
    if [ -n "$tour" ]; then
        kill -TERM "$tour" 2>/dev/null || true
        ended "$tour" 10 || kill -KILL "$tour" 2>/dev/null || true
        wait "$tour" || true
    fi
    for pid in "${pids[@]}"; do
        ! grep -qF "$folder" "/proc/$pid/cmdline" 2>/dev/null || kill -TERM "$pid" || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

start_tour() { # the tour in the background, $tour its pid, until it is ready
    # With SIGINT handled as in a terminal's foreground: a background job of
    # a shell without job control starts with it ignored, and a shell cannot
    # trap a signal ignored when it started.
    /usr/bin/python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' bash "$source/examples/tour.sh" --build-dir "$build" >"$work/tour.out" 2>&1 &
    tour=$!
    for _ in $(seq 1200); do
        grep -qx 'tour: ready' "$work/tour.out" && break
        kill -0 "$tour" 2>/dev/null || fail "the tour ended: $(cat "$work/tour.out")"
        sleep 0.1
    done
    grep -qx 'tour: ready' "$work/tour.out" || fail "the tour is not ready: $(cat "$work/tour.out")"
    folder=$(sed -n 's/^The tour runs in \(.*\); Ctrl-C stops it and removes the folder\.$/\1/p' "$work/tour.out")
    [ -d "$folder" ] || fail "no folder: $(cat "$work/tour.out")"
    read -r -a pids <<<"$(sed -n 's/^pids: //p' "$work/tour.out")"
    [ "${#pids[@]}" -ge 2 ] || fail "the pids: $(cat "$work/tour.out")"
}
printed() { # LABEL: the line the tour printed after "  LABEL:"
    sed -n "s/^  $1: *//p" "$work/tour.out"
}
# stop_tour SIGNAL: the tour ends with status 0 on SIGNAL, and nothing of it
# is left: none of its programs (the daemon under vboard included), no
# process that names its folder, not the folder.
stop_tour() {
    local signal=$1 status=0 pid
    kill "-$signal" "$tour"
    ended "$tour" 30 || fail "the tour is still running 30 s after SIG$signal: $(cat "$work/tour.out")"
    wait "$tour" || status=$?
    tour=
    [ "$status" -eq 0 ] || fail "the tour ended with $status on SIG$signal: $(cat "$work/tour.out")"
    grep -qx 'tour: stopped' "$work/tour.out" || fail "no 'tour: stopped': $(cat "$work/tour.out")"
    for pid in "${pids[@]}" "$@"; do
        ! kill -0 "$pid" 2>/dev/null || fail "SIG$signal left $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
    done
    for pid in /proc/[0-9]*; do
        ! grep -qF "$folder" "$pid/cmdline" 2>/dev/null || fail "SIG$signal left $(tr '\0' ' ' <"$pid/cmdline")"
    done
    [ ! -e "$folder" ] || fail "SIG$signal left the folder $folder"
}
# until_seen FILE PATTERN WHAT: FILE has a line matching PATTERN within 20 s.
until_seen() {
    for _ in $(seq 200); do
        grep -qx "$2" "$1" && return
        sleep 0.1
    done
    fail "$3: $(cat "$1")"
}

echo "-- the tour, driven"
start_tour
read_pins=$(printed 'Read the pins')
[ -n "$read_pins" ] || fail "no line to read the pins: $(cat "$work/tour.out")"
daemon=$(bash -c "${read_pins% get} --json status" | sed -n 's/.*"pid":\([0-9]*\).*/\1/p')
[ -n "$daemon" ] || fail "the daemon's status"
mqtt=$(printed 'MQTT, all topics')
if [ -n "$mqtt" ]; then
    # The subscription printed, on until 60 s (or stopped here).
    bash -c "exec $mqtt -W 60" >"$work/mqtt.out" 2>&1 &
    subscriber=$!
    until_seen "$work/mqtt.out" 'zr4dido/tour/status online' "the subscriber sees no online"
    until_seen "$work/mqtt.out" 'zr4dido/tour/11 0' "the subscriber sees no input 11"
elif [ "${CI:-}" = true ]; then
    fail "the tour started no broker: $(cat "$work/tour.out")"
fi

bash -c "$(printed 'Flip input 11')" || fail "flipping input 11"
for _ in $(seq 100); do
    [ "$(bash -c "$read_pins" | grep '^11 ')" = "11 door in 1" ] && break
    sleep 0.1
done
[ "$(bash -c "$read_pins" | grep '^11 ')" = "11 door in 1" ] || fail "zr4-didoctl: $(bash -c "$read_pins")"
bash -c "$(printed 'Pulse output 01')" || fail "pulsing output 01"
pins=$(/usr/bin/python3 -c 'import json, sys, urllib.request
pins = json.load(urllib.request.urlopen(sys.argv[1] + "api/pins", timeout=10))["pins"]
print(" ".join("%s=%s" % (p["name"] or p["pin"], p["level"]) for p in pins))' "$(printed 'The web panel')") ||
    fail "GET /api/pins"
[[ " $pins " == *" door=1 "* ]] || fail "the panel's pins: $pins"
if [ -n "$mqtt" ]; then
    until_seen "$work/mqtt.out" 'zr4dido/tour/11 1' "the subscriber sees no flip"
    until_seen "$work/mqtt.out" 'zr4dido/tour/01 1' "the subscriber sees no pulse"
    until_seen "$work/mqtt.out" 'zr4dido/tour/01 0' "the subscriber sees the pulse not end"
    kill -TERM "$subscriber"
    wait "$subscriber" || true
fi

# The Python line, with the example's options: the door opens and shuts
# until the example has seen it open once.
flip=$(printed 'Flip input 11')
bash -c "${flip%=1}=0"
bash -c "$(printed 'Python') --ms 200 --times 1" >"$work/python.out" 2>&1 &
python=$!
for _ in $(seq 50); do
    kill -0 "$python" 2>/dev/null || break
    bash -c "$flip"
    sleep 0.2
    bash -c "${flip%=1}=0"
    sleep 0.2
done
wait "$python" || fail "door_lamp.py: $(cat "$work/python.out")"
grep -qE '^door opened at [0-9:]{8}: lamp on for 200 ms$' "$work/python.out" ||
    fail "door_lamp.py printed: $(cat "$work/python.out")"

stop_tour TERM "$daemon"
echo "-- the tour, Ctrl-C"
start_tour
stop_tour INT
echo "tour: all checks passed"
