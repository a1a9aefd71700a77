#!/usr/bin/python3
"""The measurements of bench/mqtt.sh: python3 bench/mqtt_bench.py BUILD BOARDS POLL_MS."""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as paho

BUILD, BOARDS, POLL_MS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
VBOARD = os.path.join(BUILD, "vboard")
DAEMON = os.path.join(BUILD, "zr4-didod")
BRIDGE = os.path.join(BUILD, "zr4-dido-mqtt")
SCRATCH = tempfile.mkdtemp(prefix="zr4-mqtt-bench-")
CHILDREN = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(args, log):
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=open(os.path.join(SCRATCH, log), "wb"), start_new_session=True)
    CHILDREN.append(p)
    return p


def wait_for(check, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.01)
    raise SystemExit("timed out")


class Board:
    def __init__(self, name, port, poll_ms):
        self.name = name
        self.dir = os.path.join(SCRATCH, name)
        os.mkdir(self.dir)
        self.state = os.path.join(self.dir, "state")
        self.sock = os.path.join(self.dir, "sock")
        conf = os.path.join(self.dir, "d.conf")
        with open(conf, "w") as f:
            f.write("[daemon]\nsocket = %s\nruntime_dir = %s\nstate_dir = %s\nuser = root\ngroup = root\npoll_ms = %d\n"
                    "[pin 01]\ndirection = out\ninitial = 0\n[pin 02]\ndirection = out\ninitial = 0\n"
                    "[pin 11]\ndirection = in\n" % (self.sock, self.dir, self.dir, poll_ms))
        self.vboard("--pin", "11=in:0")
        self.daemon = start([VBOARD, "--state", self.state, "--", DAEMON, "--config", conf], name + ".daemon")
        wait_for(lambda: os.path.exists(self.sock))
        bconf = os.path.join(self.dir, "b.conf")
        with open(bconf, "w") as f:
            f.write("[mqtt]\nbroker = 127.0.0.1:%d\nboard = %s\nsocket = %s\ndiscovery = off\n" % (port, name, self.sock))
        self.bridge = start([BRIDGE, "--config", bconf], name + ".bridge")
        self.level = 0

    def vboard(self, *args):
        return subprocess.run([VBOARD, "--state", self.state] + list(args), check=True, capture_output=True,
                              text=True).stdout

    def flip(self):
        """Flips input 11: the time vboard --pin was started and how long it ran."""
        self.level ^= 1
        t0 = time.monotonic()
        self.vboard("--pin", "11=%d" % self.level)
        return t0, time.monotonic() - t0

    def output_level(self):
        for line in self.vboard("--show").splitlines():
            if line.strip().startswith("Level"):
                return int(line.split(":")[1].split()[0][0])


class Listener:
    def __init__(self, port):
        self.lock = threading.Lock()
        self.seen = []  # (monotonic, topic, payload)
        self.client = paho.Client(client_id="bench-%d" % os.getpid())
        self.client.on_message = self.take
        ready = threading.Event()
        self.client.on_connect = lambda c, u, f, rc: (c.subscribe("zr4dido/#", 1), ready.set())
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        ready.wait(10)

    def take(self, c, u, m):
        with self.lock:
            self.seen.append((time.monotonic(), m.topic, m.payload.decode()))

    def first_after(self, t0, topic, payload, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with self.lock:
                for t, top, pay in self.seen:
                    if t >= t0 and top == topic and pay == payload:
                        return t
            time.sleep(0.0005)
        raise SystemExit("no %s %s" % (topic, payload))

    def count_since(self, t0, prefix):
        with self.lock:
            return sum(1 for t, top, _ in self.seen if t >= t0 and top.startswith(prefix))


def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def edge_latency(boards, listener, samples, poll_ms):
    """From the start of vboard --pin (which includes its own run, see
    STIMULUS_MS) to the level message at the subscriber, in ms."""
    latencies = []
    for i in range(samples):
        board = boards[i % len(boards)]
        t0, took = board.flip()
        STIMULUS_MS.append(took * 1000)
        t1 = listener.first_after(t0, "zr4dido/%s/11" % board.name, str(board.level))
        latencies.append((t1 - t0) * 1000)
        time.sleep(2.5 * poll_ms / 1000)
    return latencies


STIMULUS_MS = []


def main():
    port = free_port()
    conf = os.path.join(SCRATCH, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 100000\n" % port)
    start(["/usr/sbin/mosquitto", "-c", conf], "mosquitto.log")
    time.sleep(0.3)
    listener = Listener(port)
    print("machine: %d cores, %s" % (os.cpu_count(), os.uname().release))

    # One board at poll_ms = 10 and at POLL_MS.
    for poll_ms in (10, POLL_MS):
        board = Board("one%d" % poll_ms, port, poll_ms)
        listener.first_after(0, "zr4dido/%s/status" % board.name, "online")
        time.sleep(1)
        lat = edge_latency([board], listener, 40, poll_ms)
        print("edge to subscriber, 1 board, poll_ms=%d: p50 %.1f ms (%.2f polls), p99 %.1f ms (%.2f polls)"
              % (poll_ms, percentile(lat, 50), percentile(lat, 50) / poll_ms, percentile(lat, 99),
                 percentile(lat, 99) / poll_ms))
        if poll_ms == 10:
            # Messages per edge, on this board's topics.
            t0 = time.monotonic()
            for _ in range(10):
                board.flip()
                time.sleep(0.05)
            time.sleep(0.3)
            print("messages per edge: %.1f" % (listener.count_since(t0, "zr4dido/%s/" % board.name) / 10))
            # Command to output, in the board's state.
            cmd = []
            pub = paho.Client(client_id="bench-pub-%d" % os.getpid())
            pub.connect("127.0.0.1", port)
            pub.loop_start()
            for i in range(20):
                level = (i + 1) % 2
                t0 = time.monotonic()
                pub.publish("zr4dido/%s/01/set" % board.name, str(level), qos=1)
                while board.output_level() != level:
                    time.sleep(0.002)  # leave the state's lock to the daemon between looks
                cmd.append((time.monotonic() - t0) * 1000)
            t0 = time.monotonic()
            for _ in range(20):
                board.output_level()
            show_ms = (time.monotonic() - t0) * 1000 / 20
            print("command to output in the state: p50 %.1f ms, p99 %.1f ms (one vboard --show: %.1f ms)"
                  % (percentile(cmd, 50), percentile(cmd, 99), show_ms))
            # The same, to the level reported back on the output's topic.
            echo = []
            for i in range(20):
                level = (i + 1) % 2
                t0 = time.monotonic()
                pub.publish("zr4dido/%s/01/set" % board.name, str(level), qos=1)
                echo.append((listener.first_after(t0, "zr4dido/%s/01" % board.name, str(level)) - t0) * 1000)
                time.sleep(0.03)
            print("command to the level published back: p50 %.1f ms, p99 %.1f ms"
                  % (percentile(echo, 50), percentile(echo, 99)))
            # The bridge at rest, then under 100 edges/s (outputs 01 and 02
            # toggled by commands, 50 each per second).
            pid = board.bridge.pid
            time.sleep(1)
            c0, t0 = cpu_ms(pid), time.monotonic()
            time.sleep(5)
            rest = (cpu_ms(pid) - c0) / ((time.monotonic() - t0) * 1000) * 100
            print("bridge at rest: CPU %.2f %%, RSS %d kB" % (rest, rss_kb(pid)))
            c0, t0, m0 = cpu_ms(pid), time.monotonic(), listener.count_since(0, "zr4dido/%s/" % board.name)
            n = 0
            while time.monotonic() - t0 < 5:
                n += 1
                pin = "01" if n % 2 else "02"
                pub.publish("zr4dido/%s/%s/set" % (board.name, pin), str((n // 2) % 2), qos=1)
                time.sleep(max(0.0, t0 + n / 100 - time.monotonic()))
            busy = (cpu_ms(pid) - c0) / ((time.monotonic() - t0) * 1000) * 100
            time.sleep(0.3)
            events = listener.count_since(t0, "zr4dido/%s/event" % board.name)
            print("bridge under %.0f edges/s: CPU %.2f %%, RSS %d kB" % (events / 5, busy, rss_kb(pid)))
            pub.loop_stop()
        board.bridge.send_signal(signal.SIGTERM)
        board.daemon.send_signal(signal.SIGTERM)

    boards = [Board("b%02d" % i, port, POLL_MS) for i in range(BOARDS)]
    for b in boards:
        listener.first_after(0, "zr4dido/%s/status" % b.name, "online", 60)
    time.sleep(1)
    lat = edge_latency(boards, listener, 60, POLL_MS / len(boards) * 2)
    print("edge to subscriber, %d boards at once, poll_ms=%d: p50 %.1f ms (%.2f polls), p99 %.1f ms (%.2f polls)"
          % (BOARDS, POLL_MS, percentile(lat, 50), percentile(lat, 50) / POLL_MS, percentile(lat, 99),
             percentile(lat, 99) / POLL_MS))
    print("the stimulus itself (one vboard --pin run): p50 %.1f ms" % percentile(STIMULUS_MS, 50))
    with open("/proc/loadavg") as f:
        print("load average with %d boards: %s" % (BOARDS, f.read().split()[0]))


try:
    main()
finally:
    for p in CHILDREN:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in CHILDREN:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(SCRATCH, ignore_errors=True)
