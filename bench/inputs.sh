#!/usr/bin/env bash
# What the daemon's sample counts: vboard's signal generator drives all four
# inputs at once with the same square wave (50 % duty), and for poll_ms 1, 2,
# 5 and 10 this finds the highest frequency whose pulses zr4-didod counts
# without loss over PULSES pulses (10,000 by default) on every input, with
# the daemon's CPU share while it counts, the polls that came late, the port
# accesses per sample (from a trace of the daemon at rest) and the error of
# the frequency the daemon measures meanwhile.
#
#   bench/inputs.sh [BUILD_DIR] [--pulses N] [--polls 1,2,5,10]
#
# The search tries frequencies from the sample's own bound (a half period
# of one poll period: 500/poll_ms Hz) downwards, each first with a short run
# of 500 pulses, and confirms the first that passes with the whole count; a
# confirmation that loses pulses goes on downwards. Takes about ten minutes
# with the defaults. Nothing touches a real port: the daemon runs under
# vboard on a state file of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
[ $# -gt 0 ] && shift
cmake --build "$build" --target zr4-didod vboard >/dev/null

exec /usr/bin/python3 - "$build" "$@" <<'PYTHON'
import argparse, os, shutil, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, "bench")
from service import Daemon, cpu_seconds, accesses_per_poll  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("build")
parser.add_argument("--pulses", type=int, default=10000)
parser.add_argument("--polls", default="1,2,5,10")
args = parser.parse_args()
INPUTS = ["11", "12", "13", "14"]
SECTIONS = "".join(f"[pin {p}]\ndirection = in\ndebounce_ms = 0\n" for p in INPUTS)
SHORT = 500


def pins(daemon):
    return {p["pin"]: p for p in daemon.ask({"cmd": "get"})["pins"]}


def run(daemon, hz, count):
    """One wave of `count` periods at `hz` on every input: (lossless, the
    counts, the frequency readings of the inputs during it, late polls, the
    daemon's CPU share)."""
    for p in INPUTS:
        assert daemon.ask({"cmd": "preset", "pin": int(p), "pulses": 0})["ok"]
    late0 = daemon.ask({"cmd": "status"}).get("late_polls", 0)
    user0, sys0 = cpu_seconds(daemon.pid)
    start = time.monotonic()
    subprocess.run([os.path.join(daemon.build, "vboard"), "--state", daemon.state]
                   + [a for p in INPUTS for a in ("--wave", f"{p}={hz:.3f}:{count}")], check=True)
    length = count / hz
    readings = []
    while time.monotonic() - start < length + 0.5:
        time.sleep(min(1.0, length / 4 + 0.05))
        if time.monotonic() - start < length - 0.2:
            readings += [pins(daemon)[int(p)].get("frequency_hz", 0.0) for p in INPUTS]
    user1, sys1 = cpu_seconds(daemon.pid)
    elapsed = time.monotonic() - start
    counts = [pins(daemon)[int(p)]["pulses"] for p in INPUTS]
    late = daemon.ask({"cmd": "status"}).get("late_polls", 0) - late0
    cpu = (user1 - user0 + sys1 - sys0) / elapsed
    return all(c == count for c in counts), counts, readings, late, cpu


print(f"{args.pulses} pulses on each of the inputs {' '.join(INPUTS)} at once, 50 % duty")
print(f"{'poll_ms':>7} {'highest Hz':>10} {'counts':>24} {'freq err':>9} {'late polls':>10} "
      f"{'CPU':>6} {'accesses/sample':>15}")
for poll_ms in [int(x) for x in args.polls.split(",")]:
    scratch = tempfile.mkdtemp()
    try:
        settings = {"poll_ms": poll_ms, "sections": SECTIONS}
        _, steady = accesses_per_poll(args.build, os.path.join(scratch, "trace"), 1, **settings)
        daemon = Daemon(args.build, os.path.join(scratch, "count"), **settings)
        hz = 500.0 / poll_ms
        found = None
        while hz >= 0.5 and found is None:
            if run(daemon, hz, SHORT)[0]:
                result = run(daemon, hz, args.pulses)
                if result[0]:
                    found = (hz, result)
                    break
            hz *= 0.9
        daemon.stop()
        if found is None:
            print(f"{poll_ms:>7} {'none':>10}")
            continue
        hz, (_, counts, readings, late, cpu) = found
        error = max(abs(r - hz) / hz for r in readings) * 100 if readings else float("nan")
        print(f"{poll_ms:>7} {hz:>10.2f} {'/'.join(map(str, counts)):>24} {error:>8.2f}% "
              f"{late:>10} {cpu * 100:>5.1f}% {statistics.median(steady):>15}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
PYTHON
