#!/usr/bin/python3
"""zr4-didod under vboard: port accesses per poll, edge latency from the
stimulus to the mon line, and the daemon's CPU share at the default poll
period, with the cost that implies on the board.

    bench/service.py [BUILD_DIR] [--edges N] [--seconds S] [--access-us US]

Nothing here touches a real port: the daemon runs under vboard on a state
file of its own, inputs flip through a second vboard on the same file.
"""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

POLL_MS = 10  # the default poll period


def percentile(values, p):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, round(p / 100 * (len(ordered) - 1))))
    return ordered[index]


class Daemon:
    def __init__(self, build, folder, trace=None, poll_ms=None,
                 sections="[pin 11]\ndirection = in\n"):
        self.build = build
        self.folder = folder
        self.socket = os.path.join(folder, "zr4-didod.sock")
        self.state = os.path.join(folder, "board.state")
        config = os.path.join(folder, "zr4-didod.conf")
        runtime = os.path.join(folder, "run")
        os.makedirs(runtime)
        with open(config, "w") as f:
            f.write(f"[daemon]\nsocket = {self.socket}\nruntime_dir = {runtime}\nstate_dir = {runtime}\n"
                    "user = root\ngroup = root\n"
                    + (f"poll_ms = {poll_ms}\n" if poll_ms else "")
                    + sections)
        argv = [os.path.join(build, "vboard"), "--state", self.state]
        if trace:
            argv += ["--trace", trace]
        argv += ["--", os.path.join(build, "zr4-didod"), "--config", config]
        self.log = open(os.path.join(folder, "daemon.log"), "w")
        self.vboard = subprocess.Popen(argv, stderr=self.log)
        deadline = time.monotonic() + 30
        while True:
            try:
                self.pid = self.ask({"cmd": "status"})["pid"]
                break
            except (OSError, ValueError, KeyError):
                if time.monotonic() > deadline or self.vboard.poll() is not None:
                    raise SystemExit("zr4-didod did not start; see " + self.log.name)
                time.sleep(0.02)

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.socket)
        return s, s.makefile("r")

    def ask(self, request):
        s, lines = self.connect()
        with s:
            s.sendall((json.dumps(request) + "\n").encode())
            return json.loads(lines.readline())

    def flip(self, pin, level):
        subprocess.run([os.path.join(self.build, "vboard"), "--state", self.state,
                        "--pin", f"{pin}={level}"], check=True)

    def stop(self):
        os.kill(self.pid, signal.SIGTERM)
        status = self.vboard.wait(timeout=30)
        self.log.close()
        return status


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / ticks, int(fields[12]) / ticks  # utime, stime


def accesses_per_poll(build, folder, seconds, **settings):
    trace = os.path.join(folder, "trace")
    daemon = Daemon(build, folder, trace, **settings)
    time.sleep(seconds)
    daemon.stop()
    sessions = []
    current = None
    with open(trace) as f:
        for line in f:
            if not (line.startswith("in ") or line.startswith("out ")):
                continue
            if current is None:
                current = 0
            current += 1
            if line.strip() == "out 0x2e 0xaa":  # leaves configuration mode
                sessions.append(current)
                current = None
    # The first sessions: the open (group enable), the boot default of pin 11
    # (direction, then data) and the first poll.
    steady = sessions[4:]
    return sessions, steady


def latency(build, folder, edges):
    daemon = Daemon(build, folder)
    s, lines = daemon.connect()
    s.sendall(b'{"cmd":"mon","pins":[11]}\n')
    assert json.loads(lines.readline())["ok"]
    after_exit = []
    after_start = []
    level = 0
    for _ in range(edges):
        time.sleep(random.uniform(0, 2 * POLL_MS / 1000))  # any phase of the poll
        level ^= 1
        start = time.monotonic()
        daemon.flip(11, level)
        applied = time.monotonic()
        event = json.loads(lines.readline())
        seen = time.monotonic()
        assert event["level"] == level, event
        after_exit.append((seen - applied) * 1000 / POLL_MS)
        after_start.append((seen - start) * 1000 / POLL_MS)
    s.close()
    daemon.stop()
    return after_exit, after_start


def cpu_share(build, folder, seconds):
    daemon = Daemon(build, folder)
    time.sleep(1)
    d0, v0, t0 = cpu_seconds(daemon.pid), cpu_seconds(daemon.vboard.pid), time.monotonic()
    time.sleep(seconds)
    d1, v1, t1 = cpu_seconds(daemon.pid), cpu_seconds(daemon.vboard.pid), time.monotonic()
    status = daemon.ask({"cmd": "status"})
    daemon.stop()
    wall = t1 - t0
    return {
        "wall": wall,
        "daemon_user": (d1[0] - d0[0]) / wall,
        "daemon_system": (d1[1] - d0[1]) / wall,
        "vboard": (v1[0] + v1[1] - v0[0] - v0[1]) / wall,
        "poll_ms": status["poll_ms"],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--edges", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--access-us", type=float, default=1.0,
                        help="cost of one port access on the board (ISA/LPC cycle), µs")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    for program in ("vboard", "zr4-didod"):
        if not os.access(os.path.join(build, program), os.X_OK):
            raise SystemExit(f"no {program} in {build}: build first")

    folder = tempfile.mkdtemp(prefix="zr4-didod-bench-")
    try:
        sessions, steady = accesses_per_poll(build, os.path.join(folder, "a"), 2)
        print(f"port accesses per poll: max {max(steady)}, min {min(steady)} over "
              f"{len(steady)} polls (before them: the open's group enable, the boot default's two "
              f"sessions and the first poll: {sessions[:4]})")

        after_exit, after_start = latency(build, os.path.join(folder, "b"), args.edges)
        print(f"edge latency over {args.edges} edges at poll_ms = {POLL_MS}, in poll periods:")
        print(f"  from the stimulus applied (vboard --pin done) to the mon line: "
              f"median {statistics.median(after_exit):.2f}, p99 {percentile(after_exit, 99):.2f}")
        print(f"  from the stimulus started (vboard --pin spawned) to the mon line: "
              f"median {statistics.median(after_start):.2f}, p99 {percentile(after_start, 99):.2f}")

        cpu = cpu_share(build, os.path.join(folder, "c"), args.seconds)
        polls = 1000 / cpu["poll_ms"]
        accesses = polls * max(steady)
        own = cpu["daemon_user"]
        board = accesses * args.access_us / 1e6
        print(f"CPU share at poll_ms = {cpu['poll_ms']} under vboard, {cpu['wall']:.1f} s idle:")
        print(f"  daemon user {own * 100:.3f} %, daemon system {cpu['daemon_system'] * 100:.3f} % "
              f"(port faults and ptrace stops), vboard {cpu['vboard'] * 100:.3f} %")
        print(f"  on the board: {polls:.0f} polls/s x {max(steady)} accesses x "
              f"{args.access_us:g} µs = {board * 100:.3f} % for port I/O, plus the daemon's own "
              f"user time {own * 100:.3f} % = {(board + own) * 100:.3f} % of one CPU "
              f"(system time for poll(2) and flock(2) not counted)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
