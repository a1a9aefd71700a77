#!/usr/bin/python3
"""Light the lamp for a while each time the door opens: wait for a rising
edge of input 11, then pulse output 01. The daemon drives the lamp off
again even if this script is gone by then.

    door_lamp.py [--socket PATH] [--ms MS] [--times N]
"""

import argparse

import zr4dido


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--socket", help="the daemon's socket (default: $ZR4DIDO_SOCKET or zr4dido.DEFAULT_SOCKET)")
    parser.add_argument("--ms", type=int, default=5000, help="how long the lamp stays on (default 5000)")
    parser.add_argument("--times", type=int, default=0, help="stop after this many openings (default: never)")
    args = parser.parse_args()

    with zr4dido.Client(args.socket) as c:
        opened = 0
        while args.times == 0 or opened < args.times:
            edge = c.wait(11, "rising")
            c.pulse(1, level=1, ms=args.ms)
            opened += 1
            assert edge.time is not None  # an edge, not a level, carries its time
            print(f"door opened at {edge.time.astimezone():%H:%M:%S}: lamp on for {args.ms} ms", flush=True)


if __name__ == "__main__":
    main()
