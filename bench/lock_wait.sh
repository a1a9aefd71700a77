#!/usr/bin/env bash
# What a write waiting for the board lock costs zr4-didod: the daemon runs
# under vboard (default poll_ms = 10), `flock /run/ZR4_DIDO.lock sleep 4`
# holds the lock, and `zr4-didoctl mode 01=out:1` is sent meanwhile. The context
# switches of the daemon's threads (voluntary and nonvoluntary, from
# /proc/PID/task/TID/status) are read over 2 s while the write waits, and
# over 2 s at rest for comparison: wake-ups per second.
#
#   bench/lock_wait.sh [BUILD_DIR]
#
# Everything runs in a mount namespace of its own with a private /run, so the
# lock file is /run/ZR4_DIDO.lock as the daemon uses it but no other user of
# this machine shares it. Nothing touches a real port: the daemon runs under
# vboard. Needs root (for the namespace; the daemon runs as root here).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")

if [ -z "${LOCK_WAIT_PRIVATE_RUN:-}" ]; then
    cmake --build "$build" --target zr4-didod zr4-didoctl vboard >/dev/null
    run=$(mktemp -d)
    trap 'rm -rf "$run"' EXIT
    LOCK_WAIT_PRIVATE_RUN=$run unshare --mount --propagation private \
        /bin/sh -c 'mount --bind "$LOCK_WAIT_PRIVATE_RUN" /run && exec "$0" "$@"' "$0" "$build"
    exit
fi

exec /usr/bin/python3 - "$build" <<'PYTHON'
import glob, os, subprocess, sys, tempfile, time

sys.path.insert(0, "bench")
from service import Daemon  # noqa: E402  (zr4-didod under vboard, its pid)

build = sys.argv[1]
WINDOW = 2.0
LOCK = "/run/ZR4_DIDO.lock"
scratch = tempfile.mkdtemp()
daemon = Daemon(build, scratch)


def switches(pid):
    """{tid: voluntary + nonvoluntary context switches} of every thread."""
    counts = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        total = 0
        try:
            for line in open(os.path.join(task, "status")):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
        except FileNotFoundError:
            continue
        counts[int(os.path.basename(task))] = total
    return counts


def rate(pid, seconds):
    before = switches(pid)
    start = time.monotonic()
    time.sleep(seconds)
    after = switches(pid)
    elapsed = time.monotonic() - start
    per_thread = {tid: (after[tid] - before.get(tid, 0)) / elapsed for tid in after}
    return sum(per_thread.values()), len(after)


rest, threads = rate(daemon.pid, WINDOW)
print(f"at rest (poll_ms = 10):        {rest:8.1f} wake-ups/s ({threads} threads)")

marker = os.path.join(scratch, "held")
holder = subprocess.Popen(["flock", LOCK, "sh", "-c", f"touch {marker}; exec sleep 4"])
while not os.path.exists(marker):
    time.sleep(0.01)
start = time.monotonic()
write = subprocess.Popen([os.path.join(build, "zr4-didoctl"), "--socket", daemon.socket,
                          "mode", "01=out:1"], stdout=subprocess.DEVNULL)
time.sleep(0.5)  # the write is waiting by now
waiting, threads = rate(daemon.pid, WINDOW)
code = write.wait()
took = time.monotonic() - start
print(f"write waiting for the lock:    {waiting:8.1f} wake-ups/s ({threads} threads)")
print(f"the write returned {code} after {took:.2f} s (the lock was held for 4 s)")
holder.wait()
daemon.stop()
PYTHON
