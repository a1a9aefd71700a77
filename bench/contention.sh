#!/usr/bin/env bash
# The board under contention: on one vboard state, at once,
#   - a library user calling zr4dido_read_snapshot() in a tight loop,
#   - zr4-didod with a Modbus face and watchdog_ms = 500, asked for `get`
#     over its socket all the time and, now and then, written over Modbus
#     and then left silent until its watchdog trips,
#   - a loop of `ZR4_DIDO -get 11`.
# Prints, for each: how long the tight loop's calls and the utility's runs
# took (p50/p99/max: the wait for the lock is most of it), the socket `get`
# latency, the Modbus write's answer time and how late the watchdog tripped
# past watchdog_ms.
#
#   bench/contention.sh [BUILD_DIR] [SECONDS]
#
# Everything runs in a mount namespace of its own with a private /run, so the
# lock file is /run/ZR4_DIDO.lock as in production but no other user of this
# machine shares it. Nothing touches a real port: every program runs under
# vboard. Needs root (for the namespace; the daemon runs as root here).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
seconds=${2:-30}

if [ -z "${CONTENTION_PRIVATE_RUN:-}" ]; then
    cmake --build "$build" --target contention_user zr4-didod zr4-didoctl ZR4_DIDO vboard >/dev/null
    run=$(mktemp -d)
    trap 'rm -rf "$run"' EXIT
    CONTENTION_PRIVATE_RUN=$run unshare --mount --propagation private \
        /bin/sh -c 'mount --bind "$CONTENTION_PRIVATE_RUN" /run && exec "$0" "$@"' "$0" "$build" "$seconds"
    exit
fi

exec /usr/bin/python3 - "$build" "$seconds" <<'PYTHON'
import json, os, socket, struct, subprocess, sys, tempfile, threading, time

build, seconds = sys.argv[1], float(sys.argv[2])
WATCHDOG_MS = 500
scratch = tempfile.mkdtemp()
state = os.path.join(scratch, "board.state")
vboard = [os.path.join(build, "vboard"), "--state", state, "--"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def pct(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def row(name, values, unit="ms"):
    print(f"{name:<44} n={len(values):<6} p50={pct(values, 50):9.1f} {unit}  "
          f"p99={pct(values, 99):9.1f} {unit}  max={max(values) if values else float('nan'):9.1f} {unit}")


def utility_get():
    start = time.monotonic()
    subprocess.run(vboard + [os.path.join(build, "ZR4_DIDO"), "-get", "11"], stdout=subprocess.DEVNULL)
    return (time.monotonic() - start) * 1000


# The utility alone first: what a run costs without contention.
alone = [utility_get() for _ in range(10)]

port = free_port()
sock_path = os.path.join(scratch, "zr4-didod.sock")
config = os.path.join(scratch, "zr4-didod.conf")
with open(config, "w") as f:
    f.write(f"[daemon]\nsocket = {sock_path}\nruntime_dir = {scratch}\nstate_dir = {scratch}\nuser = root\ngroup = root\n"
            f"poll_ms = 10\n[pin 01]\nname = lamp\ndirection = out\ninitial = 0\nsafe = 0\n"
            f"[pin 11]\ndirection = in\n[modbus]\nlisten = 127.0.0.1:{port}\nwatchdog_ms = {WATCHDOG_MS}\n")
daemon = subprocess.Popen(vboard + [os.path.join(build, "zr4-didod"), "--config", config],
                          stderr=subprocess.PIPE, text=True)
trips = []  # monotonic times of "outputs to safe levels"
trip_seen = threading.Condition()


def read_log():
    for line in daemon.stderr:
        if "outputs to safe levels" in line:
            with trip_seen:
                trips.append(time.monotonic())
                trip_seen.notify_all()


threading.Thread(target=read_log, daemon=True).start()
for _ in range(200):
    if os.path.exists(sock_path):
        break
    time.sleep(0.05)
else:
    sys.exit("zr4-didod did not start")

done = threading.Event()
busy = subprocess.Popen(vboard + [os.path.join(build, "bench", "contention_user"), str(seconds)],
                        stdout=subprocess.PIPE, text=True)

utility = []
def utility_loop():
    while not done.is_set():
        utility.append(utility_get())

socket_get = []
def socket_loop():
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(sock_path)
        f = s.makefile("rb")
        while not done.is_set():
            start = time.monotonic()
            s.sendall(b'{"cmd":"get"}\n')
            if not f.readline():
                break
            socket_get.append((time.monotonic() - start) * 1000)
            time.sleep(0.02)

threads = [threading.Thread(target=utility_loop), threading.Thread(target=socket_loop)]
for t in threads:
    t.start()

# Watchdog rounds: a master writes coil 0 (pin 01) on, closes and is silent.
write_answer, trip_late, missed = [], [], 0
deadline = time.monotonic() + seconds
transaction = 0
while time.monotonic() < deadline - 2:
    transaction += 1
    frame = struct.pack(">HHHBBHH", transaction, 0, 6, 1, 5, 0, 0xFF00)
    with socket.create_connection(("127.0.0.1", port)) as m:
        m.settimeout(60)
        with trip_seen:
            before = len(trips)
        sent = time.monotonic()
        m.sendall(frame)
        m.recv(64)
        write_answer.append((time.monotonic() - sent) * 1000)
    with trip_seen:
        trip_seen.wait_for(lambda: len(trips) > before, timeout=max(1, deadline - time.monotonic() + 30))
        if len(trips) > before:
            trip_late.append((trips[before] - sent) * 1000 - WATCHDOG_MS)
        else:
            missed += 1
    time.sleep(0.2)

done.set()
for t in threads:
    t.join()
busy_line = busy.communicate()[0].strip()
daemon.terminate()
daemon.wait()

fields = dict(kv.split("=") for kv in busy_line.split())
print(f"contention for {seconds:.0f} s, watchdog_ms = {WATCHDOG_MS}, poll_ms = 10, all under one vboard state")
print(f"{'tight loop: zr4dido_read_snapshot() call':<44} n={fields['calls']:<6} "
      f"p50={float(fields['p50_us'])/1000:9.1f} ms  p99={float(fields['p99_us'])/1000:9.1f} ms  "
      f"max={float(fields['max_us'])/1000:9.1f} ms")
row("ZR4_DIDO -get 11 run, alone", alone)
row("ZR4_DIDO -get 11 run, under contention", utility)
row("daemon: socket get latency", socket_get)
row("daemon: Modbus write answered after", write_answer)
row("daemon: watchdog trip past watchdog_ms", trip_late)
if missed:
    print(f"watchdog rounds without a trip: {missed}")
PYTHON
