#!/usr/bin/python3
"""What one sample of the pins costs under vboard: the full snapshot
(zr4dido_read_snapshot(), directions and levels) against the levels alone
(zr4dido_read_levels()), and what zr4-didod's polls cost at short periods.

    bench/sample.py [BUILD_DIR] [--rounds R] [--seconds S]

1. The port accesses of one call of each, from vboard's trace of
   bench/library_calls, less those of the open alone.
2. The time of one call of each under vboard: bench/contention_user calls
   it back to back for S seconds (its handle holding a lock file of its
   own, so nothing waits for another user), R rounds alternating; the
   median and mean call per round, and the median round.
3. zr4-didod under vboard at poll_ms 1, 2, 5 and 10 for S seconds each:
   polls per second, port accesses per poll (from the trace), the mean
   time of a poll (poll_total_us over polls of status), late_polls, and
   the CPU of the daemon and of its vboard.

Nothing here touches a real port: every program runs under vboard on a
state file of its own.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service import Daemon, cpu_seconds  # noqa: E402

CALLS = ("snapshot", "levels")


def accesses(build, folder, call):
    trace = os.path.join(folder, "trace")
    subprocess.run([os.path.join(build, "vboard"), "--trace", trace, "--",
                    os.path.join(build, "bench", "library_calls"), call], check=True)
    with open(trace) as f:
        n = sum(1 for line in f if line.startswith(("in ", "out ")))
    os.remove(trace)
    return n


def call_times(build, folder, call, seconds):
    out = subprocess.run([os.path.join(build, "vboard"), "--state",
                          os.path.join(folder, "board.state"), "--",
                          os.path.join(build, "bench", "contention_user"), str(seconds),
                          os.path.join(folder, "lock"), call],
                         check=True, capture_output=True, text=True).stdout
    fields = dict(item.split("=") for item in out.split())
    return float(fields["p50_us"]), float(fields["mean_us"]), int(fields["calls"])


def daemon_polls(build, folder, poll_ms, seconds):
    trace = os.path.join(folder, "trace")
    daemon = Daemon(build, folder, trace, poll_ms)
    time.sleep(0.5)
    s0 = daemon.ask({"cmd": "status"})
    with open(trace) as f:
        a0 = sum(1 for line in f if line.startswith(("in ", "out ")))
    d0, v0, t0 = cpu_seconds(daemon.pid), cpu_seconds(daemon.vboard.pid), time.monotonic()
    time.sleep(seconds)
    s1 = daemon.ask({"cmd": "status"})
    d1, v1, t1 = cpu_seconds(daemon.pid), cpu_seconds(daemon.vboard.pid), time.monotonic()
    with open(trace) as f:
        a1 = sum(1 for line in f if line.startswith(("in ", "out ")))
    daemon.stop()
    os.remove(trace)
    polls = s1["polls"] - s0["polls"]
    wall = t1 - t0
    return {
        "polls_per_s": polls / wall,
        # The status requests make no port access.
        "accesses_per_poll": (a1 - a0) / polls if polls else 0.0,
        "poll_us": (s1["poll_total_us"] - s0["poll_total_us"]) / polls if polls else 0.0,
        "late": s1["late_polls"] - s0["late_polls"],
        "late_share": (s1["late_polls"] - s0["late_polls"]) / polls if polls else 0.0,
        "daemon_cpu": (sum(d1) - sum(d0)) / wall,
        "vboard_cpu": (sum(v1) - sum(v0)) / wall,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()
    build = os.path.realpath(args.build)
    for program in ("vboard", "zr4-didod", "bench/library_calls", "bench/contention_user"):
        if not os.access(os.path.join(build, program), os.X_OK):
            sys.exit(f"{os.path.join(build, program)} is missing: build first")
    folder = tempfile.mkdtemp()
    try:
        opened = accesses(build, folder, "open")
        print("port accesses per sample:")
        for call in CALLS:
            print(f"  zr4dido_read_{call:<9} {accesses(build, folder, call) - opened}")
        print(f"time of one sample under vboard ({args.rounds} rounds of {args.seconds:g} s):")
        print(f"  {'round':<7}{'call':<10}{'calls':>8}{'p50 us':>10}{'mean us':>10}")
        results = {call: [] for call in CALLS}
        for r in range(1, args.rounds + 1):
            for call in CALLS:
                p50, mean, calls = call_times(build, folder, call, args.seconds)
                results[call].append((p50, mean))
                print(f"  {r:<7}{call:<10}{calls:>8}{p50:>10.0f}{mean:>10.1f}")
        for call in CALLS:
            p50 = statistics.median(v[0] for v in results[call])
            mean = statistics.median(v[1] for v in results[call])
            print(f"  {'median':<7}{call:<10}{'':>8}{p50:>10.0f}{mean:>10.1f}")
        ratio = (statistics.median(v[0] for v in results["levels"]) /
                 statistics.median(v[0] for v in results["snapshot"]))
        print(f"  levels / snapshot (p50): {ratio:.2f}")
        print(f"zr4-didod under vboard, {args.seconds:g} s each:")
        print(f"  {'poll_ms':<8}{'polls/s':>9}{'acc/poll':>10}{'poll us':>9}{'late':>7}"
              f"{'late %':>8}{'daemon CPU':>12}{'vboard CPU':>12}")
        for poll_ms in (1, 2, 5, 10):
            sub = os.path.join(folder, f"daemon{poll_ms}")
            os.makedirs(sub)
            d = daemon_polls(build, sub, poll_ms, args.seconds)
            print(f"  {poll_ms:<8}{d['polls_per_s']:>9.0f}{d['accesses_per_poll']:>10.2f}"
                  f"{d['poll_us']:>9.0f}{d['late']:>7}{100 * d['late_share']:>7.1f}%"
                  f"{100 * d['daemon_cpu']:>11.1f}%{100 * d['vboard_cpu']:>11.1f}%")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
