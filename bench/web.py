#!/usr/bin/python3
"""The measurements of bench/web.sh (see there)."""
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "web"))
import web_harness as h  # noqa: E402

POLL_MS = 10
FLIPS = int(os.environ.get("WEB_BENCH_FLIPS", "60"))
TICK = os.sysconf("SC_CLK_TCK")


class Event_Clients:
    """`count` raw clients of /api/events; a thread notes when each sees
    each edge event (monotonic seconds), by the edge count it carries."""

    def __init__(self, port, count):
        self.arrivals = {}  # edge count -> [arrival times]
        self.lock = threading.Lock()
        self.selector = selectors.DefaultSelector()
        self.sockets = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
            s.setblocking(False)
            self.selector.register(s, selectors.EVENT_READ, bytearray())
            self.sockets.append(s)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            for key, _ in self.selector.select(timeout=0.1):
                now = time.monotonic()
                data = key.fileobj.recv(65536)
                buffer = key.data
                buffer += data
                while b"\n\n" in buffer:
                    event, _, rest = bytes(buffer).partition(b"\n\n")
                    buffer[:] = rest
                    if b"event: edge" in event and b'"pin":11' in event:
                        count = int(event.split(b'"count":')[1].split(b",")[0].rstrip(b"}"))
                        with self.lock:
                            self.arrivals.setdefault(count, []).append(now)

    def close(self):
        self.running = False
        self.thread.join()
        for s in self.sockets:
            s.close()


def edge_count(web):
    import json
    import urllib.request
    with urllib.request.urlopen(web.url + "api/pins", timeout=5) as r:
        return {p["pin"]: p for p in json.load(r)["pins"]}[11]


def latency(board, web, clients):
    events = Event_Clients(web.port, clients)
    time.sleep(0.5)
    delays = []
    pin = edge_count(web)
    level, count = pin["level"], pin["edges"]
    for _ in range(FLIPS):
        level = 1 - level
        count += 1
        board.set_input("11", level)
        stimulus = time.monotonic()  # the new level is on the board from here on
        h.wait_for(lambda: len(events.arrivals.get(count, [])) == clients, 5, "edge %d at every client" % count)
        delays += [t - stimulus for t in events.arrivals[count]]
        time.sleep(0.05)
    events.close()
    delays.sort()
    if os.environ.get("WEB_BENCH_DEBUG"):
        print("slowest:", ["%.3f" % d for d in delays[-15:]], "over 50 ms:", sum(d > 0.05 for d in delays))
    p50 = delays[len(delays) // 2] * 1000 / POLL_MS
    p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))] * 1000 / POLL_MS
    return p50, p99


def requests_per_second(web, seconds=5, parallel=2):
    count = 200000
    procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", str(seconds), "-w", "%{http_code}\n",
                               "%sapi/pins?[1-%d]" % (web.url, count)], stdout=subprocess.PIPE, text=True)
             for _ in range(parallel)]
    started = time.monotonic()
    done = 0
    for p in procs:
        out, _ = p.communicate()
        done += out.split().count("200")
    return done / (time.monotonic() - started)


def cpu_and_rss(pid, seconds=5):
    def ticks():
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    before, started = ticks(), time.monotonic()
    time.sleep(seconds)
    cpu = (ticks() - before) / TICK / (time.monotonic() - started) * 100
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return cpu, rss


def main():
    h.parse_arguments()
    with tempfile.TemporaryDirectory(prefix="zr4-web-bench-") as folder:
        board = h.Board(folder)
        board.start()
        web = h.Web(folder, board, {"max_connections": "128", "max_event_clients": "100"})
        try:
            web.wait_connected()
            print("zr4-didod under vboard polling every %d ms; zr4-dido-web on %s" % (POLL_MS, web.url))
            cpu, rss = cpu_and_rss(web.proc.pid)
            print("at rest:                 CPU %5.2f %%   RSS %6d KiB" % (cpu, rss))
            for clients in (1, 50):
                p50, p99 = latency(board, web, clients)
                print("edge to event, %2d client%s: p50 %.2f  p99 %.2f poll periods (%d edges)" % (
                    clients, "s" if clients > 1 else " ", p50, p99, FLIPS))
            events = Event_Clients(web.port, 50)
            time.sleep(0.5)
            cpu, rss = cpu_and_rss(web.proc.pid)
            print("50 event clients, idle:  CPU %5.2f %%   RSS %6d KiB" % (cpu, rss))
            events.close()
            print("GET /api/pins:           %.0f requests/s (2 keep-alive clients)" % requests_per_second(web))
        finally:
            web.stop()
            board.stop()


if __name__ == "__main__":
    main()
