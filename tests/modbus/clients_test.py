#!/usr/bin/python3
"""Real Modbus clients (pymodbus, mbpoll) against zr4-didod's Modbus face.

    clients_test.py --harness PATH        the face over an in-memory board
    clients_test.py --daemon PATH --vboard PATH
                                          the daemon under vboard on a state file

Every request goes to loopback; every wait is bounded.
"""
import argparse
import os
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from pymodbus.client import ModbusTcpClient

ARGS = None
PIN_NUMBERS = [1, 2, 3, 4, 11, 12, 13, 14]  # by pin index


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Harness:
    """modbus_harness: the face over an in-memory board."""

    exact_writes = True

    def __init__(self, keys, safe=None, inputs=0xF0, levels=0x00, poll_ms=10):
        args = [ARGS.harness, "--poll-ms", str(poll_ms), "--inputs", "%x" % inputs, "--levels", "%x" % levels]
        args += ["%s=%s" % kv for kv in keys.items()]
        args += ["safe.%d=%s" % (PIN_NUMBERS[i], v) for i, v in (safe or {}).items()]
        self.poll_ms = poll_ms
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     text=True, bufsize=1)
        self.writes_seen = []  # (monotonic ms, levels) of each write
        line = self.proc.stdout.readline()
        assert line.startswith("port "), line
        self.port = int(line.split()[1])
        self.lock = threading.Lock()
        self.replies = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            words = line.split()
            if words and words[0] == "write":
                with self.lock:
                    self.writes_seen.append((int(words[1]), int(words[2], 16)))
            elif words:
                with self.lock:
                    self.replies.append(line)

    def _stats(self):
        with self.lock:
            self.replies.clear()
        self.proc.stdin.write("stats\n")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            with self.lock:
                if self.replies:
                    return dict(w.split("=") for w in self.replies[0].split()[1:])
            time.sleep(0.002)
        raise AssertionError("harness did not answer")

    def pins(self):
        """(inputs mask, levels mask) of the board itself."""
        s = self._stats()
        return int(s["inputs"], 16), int(s["levels"], 16)

    def writes(self):
        return int(self._stats()["writes"])

    def rss_kb(self):
        return int(self._stats()["rss_kb"])

    def set_level(self, index, level):
        inputs, levels = self.pins()
        levels = (levels & ~(1 << index)) | (level << index)
        self.proc.stdin.write("live %x %x\n" % (inputs, levels))

    def fail_writes(self, count):
        self.proc.stdin.write("fail %d\n" % count)
        return True

    def alive(self):
        return self.proc.poll() is None

    def log_text(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        self.reader.join(timeout=10)
        self.proc.stdout.close()
        self.log.close()
        return self.proc.returncode


TARGET = Harness


class Client:
    """A pymodbus client that raises on errors other than the expected one."""

    def __init__(self, target, unit=1, **kwargs):
        self.c = ModbusTcpClient("127.0.0.1", port=target.port, timeout=5, **kwargs)
        if not self.c.connect():
            raise ConnectionError("cannot connect")
        self.unit = unit

    def call(self, name, *args, expect=None):
        r = getattr(self.c, name)(*args, slave=self.unit)
        if expect is None:
            assert not r.isError(), "%s%r -> %r" % (name, args, r)
        else:
            assert r.isError() and getattr(r, "exception_code", None) == expect, "%s%r -> %r, wanted %d" % (
                name, args, r, expect)
        return r

    def close(self):
        self.c.close()


def wait_for(predicate, seconds=5.0, step=0.005):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def closed_by_server(sock, seconds=5):
    sock.settimeout(seconds)
    try:
        return sock.recv(1024) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def reply(sock):
    """One whole reply ADU from a raw socket."""
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    head = exactly(6)
    return head + exactly(struct.unpack(">H", head[4:6])[0]) if len(head) == 6 else head


def mbap(pdu, unit=1, tid=0x0102):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu


class Map_Test(unittest.TestCase):
    """Every table read and written with pymodbus, and every exception."""

    @classmethod
    def setUpClass(cls):
        cls.t = TARGET({"listen": "127.0.0.1:%d" % free_port()}, inputs=0xF0, levels=0x00)

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()

    def setUp(self):
        self.c = Client(self.t)

    def tearDown(self):
        self.c.close()

    def settle(self, levels):
        """Waits until reads show `levels` (the next poll)."""
        ok = wait_for(lambda: self.c.call("read_input_registers", 0, 1).registers[0] == levels)
        self.assertTrue(ok, "levels never became %02x" % levels)

    def test_reads_follow_the_board(self):
        for index in (4, 6):  # pins 11 and 13 high
            self.t.set_level(index, 1)
        self.settle(0x50)
        c = self.c
        self.assertEqual(c.call("read_coils", 0, 8).bits[:8], [0, 0, 0, 0, 1, 0, 1, 0])
        self.assertEqual(c.call("read_discrete_inputs", 0, 8).bits[:8], [0, 0, 0, 0, 1, 0, 1, 0])
        self.assertEqual(c.call("read_discrete_inputs", 4, 1).bits[0], True)
        self.assertEqual(c.call("read_discrete_inputs", 16, 1).bits[0], False)
        self.assertEqual(c.call("read_coils", 32, 8).bits[:8], [False] * 8)
        self.assertEqual(c.call("read_input_registers", 0, 2).registers, [0x50, 0xF0])
        self.assertEqual(c.call("read_holding_registers", 0, 1).registers, [0x00])
        # Each rise was an edge: pins 11 and 13 count one each.
        counters = c.call("read_input_registers", 16, 16).registers
        self.assertEqual(counters[8:12], [0, 1, 0, 0])
        self.assertEqual(counters[12:16], [0, 1, 0, 0])
        c.call("write_coil", 36, True)  # clears pin 11's counter
        self.assertEqual(c.call("read_input_registers", 24, 2).registers, [0, 0])
        self.assertEqual(c.call("read_input_registers", 28, 2).registers, [0, 1])
        for index in (4, 6):
            self.t.set_level(index, 0)
        self.settle(0x00)

    def test_writes_reach_the_pins(self):
        c = self.c
        c.call("write_coil", 1, True)
        self.assertEqual(self.t.pins(), (0xF0, 0x02))
        c.call("write_coils", 0, [True, False, True, True])
        self.assertEqual(self.t.pins(), (0xF0, 0x0D))
        c.call("write_register", 0, 0x06)
        self.assertEqual(self.t.pins(), (0xF0, 0x06))
        c.call("write_registers", 0, [0x09])
        self.assertEqual(self.t.pins(), (0xF0, 0x09))
        self.settle(0x09)
        self.assertEqual(c.call("read_holding_registers", 0, 1).registers, [0x09])
        self.assertEqual(c.call("read_coils", 0, 4).bits[:4], [True, False, False, True])
        c.call("write_register", 0, 0)
        self.settle(0x00)

    def test_exceptions(self):
        c = self.c
        cases = [
            ("read_coils", (8, 1), 2),
            ("read_coils", (0, 9), 2),
            ("read_coils", (30, 3), 2),
            ("read_coils", (0, 2001), 3),
            ("read_discrete_inputs", (8, 1), 2),
            ("read_discrete_inputs", (15, 2), 2),
            ("read_input_registers", (2, 1), 2),
            ("read_input_registers", (30, 3), 2),
            ("read_input_registers", (0, 126), 3),
            ("read_holding_registers", (1, 1), 2),
            ("read_holding_registers", (0, 2), 2),
            ("write_coil", (4, True), 2),  # pin 11 is an input
            ("write_coil", (8, True), 2),
            ("write_coil", (40, True), 2),
            ("write_coils", (2, [True, True, True]), 2),  # 03, 04, 11: refused whole
            ("write_register", (0, 0x10), 2),
            ("write_register", (0, 0x100), 3),
            ("write_register", (1, 0), 2),
            ("write_registers", (0, [1, 2]), 2),
            ("mask_write_register", (0, 0xFF, 0), 1),
        ]
        writes = self.t.writes() if self.t.exact_writes else None
        for name, args, code in cases:
            with self.subTest(name=name, args=args):
                c.call(name, *args, expect=code)
        self.assertEqual(self.t.pins()[1] & 0x0F, 0)
        if writes is not None:
            self.assertEqual(self.t.writes(), writes)
        # Requests pymodbus will not build: a single-coil value other than
        # 0xFF00/0x0000, read/write multiple registers (FC 23), device
        # identification (FC 43).
        with socket.create_connection(("127.0.0.1", self.t.port), timeout=5) as s:
            for pdu, answer in [(bytes([5, 0, 0, 0x12, 0x34]), bytes([0x85, 3])),
                               (bytes([23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 1]), bytes([0x97, 1])),
                               (bytes([43, 14, 1, 0]), bytes([0xAB, 1]))]:
                s.sendall(mbap(pdu))
                self.assertEqual(reply(s), mbap(answer))

    def test_port_failure(self):
        if not self.t.fail_writes(1):
            self.skipTest("no way to make the ports fail here")
        self.c.call("write_coil", 0, True, expect=4)
        self.assertEqual(self.t.pins()[1] & 1, 0)
        self.c.call("write_coil", 0, False)

    def test_unit_identifiers(self):
        for unit in (0, 1, 255):
            u = Client(self.t, unit=unit)
            self.assertEqual(u.call("read_input_registers", 1, 1).registers, [0xF0])
            u.close()
        for unit in (2, 17, 247):
            u = Client(self.t, unit=unit)
            u.call("read_input_registers", 1, 1, expect=0x0B)
            u.call("write_coil", 0, True, expect=0x0B)
            u.close()
        self.assertEqual(self.t.pins()[1] & 1, 0)

    def test_mbpoll(self):
        def mbpoll(*args):
            r = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(self.t.port), "-0", "-1", "-o", "2"] + list(args),
                               capture_output=True, text=True, timeout=20)
            return r.returncode, r.stdout + r.stderr

        def values(out):
            return [int(v, 0) for v in re.findall(r"^\[\d+\]:\s+(\S+)", out, re.M)]

        rc, out = mbpoll("-t", "0", "-r", "0", "127.0.0.1", "1", "0", "1")  # FC 15
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.t.pins(), (0xF0, 0x05))
        rc, out = mbpoll("-t", "0", "-r", "3", "127.0.0.1", "1")  # FC 05
        self.assertEqual(rc, 0, out)
        rc, out = mbpoll("-t", "4", "-r", "0", "127.0.0.1", "0x0e")  # FC 06
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.t.pins(), (0xF0, 0x0E))
        self.settle(0x0E)
        rc, out = mbpoll("-t", "0", "-r", "0", "-c", "8", "127.0.0.1")
        self.assertEqual(values(out), [0, 1, 1, 1, 0, 0, 0, 0], out)
        rc, out = mbpoll("-t", "1", "-r", "0", "-c", "8", "127.0.0.1")
        self.assertEqual(values(out), [0, 1, 1, 1, 0, 0, 0, 0], out)
        rc, out = mbpoll("-t", "1", "-r", "16", "127.0.0.1")
        self.assertEqual(values(out), [0], out)
        rc, out = mbpoll("-t", "3:hex", "-r", "0", "-c", "2", "127.0.0.1")
        self.assertEqual(values(out), [0x0E, 0xF0], out)
        rc, out = mbpoll("-t", "3:int", "-B", "-r", "16", "-c", "8", "127.0.0.1")  # 32-bit counters
        self.assertEqual(len(values(out)), 8, out)
        self.assertTrue(all(v >= 0 for v in values(out)), out)
        rc, out = mbpoll("-t", "4", "-r", "0", "127.0.0.1")
        self.assertEqual(values(out), [0x0E], out)
        for args, text in [(("-t", "0", "-r", "4", "127.0.0.1", "1"), "Illegal data address"),
                           (("-t", "4", "-r", "0", "127.0.0.1", "0x100"), "Illegal data value"),
                           (("-t", "3", "-r", "5", "127.0.0.1"), "Illegal data address"),
                           (("-a", "9", "-t", "3", "-r", "0", "127.0.0.1"), "Target device failed to respond")]:
            rc, out = mbpoll(*args)
            self.assertIn(text, out, args)
        mbpoll("-t", "4", "-r", "0", "127.0.0.1", "0")
        self.settle(0x00)


class Frames_Test(unittest.TestCase):
    """Malformed frames close their connection only; the daemon goes on."""

    @classmethod
    def setUpClass(cls):
        cls.t = TARGET({"listen": "127.0.0.1:%d" % free_port()})

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()

    def answered(self):
        c = Client(self.t)
        ok = c.call("read_input_registers", 1, 1).registers == [0xF0]
        c.close()
        return ok

    def test_malformed_frames(self):
        rng = random.Random(12)
        good = mbap(bytes([3, 0, 0, 0, 1]))
        cases = [
            ("truncated header", good[:4], True),
            ("protocol 1", struct.pack(">HHHB", 1, 1, 6, 1) + bytes([3, 0, 0, 0, 1]), False),
            ("length 0", struct.pack(">HHHB", 1, 0, 0, 1), False),
            ("length 1", struct.pack(">HHHB", 1, 0, 1, 1), False),
            ("length one too long", struct.pack(">HHHB", 1, 0, 7, 1) + bytes([3, 0, 0, 0, 1, 0]), False),
            ("length one too short", struct.pack(">HHHB", 1, 0, 5, 1) + bytes([3, 0, 0, 0]), False),
            ("261-byte frame", struct.pack(">HHHB", 1, 0, 255, 1) + bytes([16]) + bytes(253), False),
            ("300-byte frame", struct.pack(">HHHB", 1, 0, 294, 1) + bytes([16]) + bytes(292), False),
            ("byte count past the frame", mbap(bytes([15, 0, 0, 0, 16, 4, 0xFF])), False),
            ("garbage", bytes(rng.randrange(256) for _ in range(64)), False),
            ("text", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", False),
            ("a reply's function code", mbap(bytes([0x83, 2])), False),
        ]
        for name, frame, half_close in cases:
            with self.subTest(name):
                s = socket.create_connection(("127.0.0.1", self.t.port), timeout=5)
                s.sendall(frame)
                if half_close:
                    s.shutdown(socket.SHUT_WR)
                self.assertTrue(closed_by_server(s), name)
                s.close()
                self.assertTrue(self.t.alive())
                self.assertTrue(self.answered(), name)

    def test_unknown_unit_keeps_the_connection(self):
        with socket.create_connection(("127.0.0.1", self.t.port), timeout=5) as s:
            s.sendall(mbap(bytes([4, 0, 1, 0, 1]), unit=42, tid=9))
            self.assertEqual(reply(s), mbap(bytes([0x84, 0x0B]), unit=42, tid=9))
            s.sendall(mbap(bytes([4, 0, 1, 0, 1]), unit=255, tid=10))
            self.assertEqual(reply(s), mbap(bytes([4, 2, 0, 0xF0]), unit=255, tid=10))

    def test_longest_requests_are_served(self):
        # 1968 coils, the most FC 15 can carry: well formed, outside the map.
        coils = struct.pack(">BHHB", 15, 0, 1968, 246) + bytes(246)
        # The longest ADU there is (260 bytes), of a function outside the map.
        longest = bytes([0x41]) + bytes(252)
        self.assertEqual(len(mbap(longest)), 260)
        with socket.create_connection(("127.0.0.1", self.t.port), timeout=5) as s:
            s.sendall(mbap(coils) + mbap(longest))
            self.assertEqual(reply(s), mbap(bytes([0x8F, 2])))
            self.assertEqual(reply(s), mbap(bytes([0xC1, 1])))


class Access_Test(unittest.TestCase):
    """The allow list and max_clients."""

    def test_peer_outside_allow_is_refused(self):
        port = free_port()
        t = TARGET({"listen": "0.0.0.0:%d" % port, "allow": "127.0.0.1/32"})
        try:
            outside = socket.socket()
            outside.bind(("127.0.0.2", 0))
            outside.connect(("127.0.0.1", port))
            outside.sendall(mbap(bytes([4, 0, 1, 0, 1])))
            self.assertTrue(closed_by_server(outside))
            outside.close()
            c = Client(t)
            self.assertEqual(c.call("read_input_registers", 1, 1).registers, [0xF0])
            c.close()
            refused = ModbusTcpClient("127.0.0.1", port=port, timeout=2, source_address=("127.0.0.2", 0))
            with self.assertRaises(Exception):
                r = refused.read_input_registers(1, 1, slave=1)
                if r.isError():
                    raise ConnectionError(r)
            refused.close()
            self.assertIn("refused 127.0.0.2", wait_for(lambda: "refused 127.0.0.2" in t.log_text() and t.log_text()))
        finally:
            t.stop()

    def test_max_clients(self):
        t = TARGET({"listen": "127.0.0.1:%d" % free_port(), "max_clients": "2"})
        try:
            a, b = Client(t), Client(t)
            a.call("read_coils", 0, 1)
            b.call("read_coils", 0, 1)
            third = socket.create_connection(("127.0.0.1", t.port), timeout=5)
            self.assertTrue(closed_by_server(third))
            third.close()
            a.close()
            self.assertTrue(wait_for(lambda: "closed by the client (1 clients)" in t.log_text()))
            c = Client(t)
            c.call("read_coils", 0, 1)
            c.close()
            b.close()
        finally:
            t.stop()

    def test_idle_connection_is_closed(self):
        t = TARGET({"listen": "127.0.0.1:%d" % free_port(), "idle_timeout_ms": "300"})
        try:
            s = socket.create_connection(("127.0.0.1", t.port), timeout=5)
            s.sendall(mbap(bytes([4, 0, 1, 0, 1]))[:5])  # half a frame, then silence
            start = time.monotonic()
            self.assertTrue(closed_by_server(s))
            self.assertGreaterEqual(time.monotonic() - start, 0.25)
            s.close()
        finally:
            t.stop()


class Watchdog_Test(unittest.TestCase):
    WATCHDOG_MS = 300
    POLL_MS = 20

    def test_trip_safe_levels_flag_and_clear(self):
        t = TARGET({"listen": "127.0.0.1:%d" % free_port(), "watchdog_ms": str(self.WATCHDOG_MS)},
                   safe={0: "1", 1: "0", 2: "hold"}, poll_ms=self.POLL_MS)
        try:
            c = Client(t)
            c.call("write_coils", 0, [False, True, True, True])  # 01 low, 02-04 high
            for _ in range(5):  # reads feed it too
                time.sleep(self.WATCHDOG_MS / 3000)
                c.call("read_discrete_inputs", 16, 1)
            self.assertEqual(t.pins()[1] & 0x0F, 0x0E)
            sent = time.monotonic()
            flag = c.call("read_discrete_inputs", 16, 1).bits[0]
            answered = time.monotonic()
            self.assertFalse(flag)
            # Watch the board itself (a request would feed the watchdog).
            tripped = wait_for(lambda: t.pins()[1] & 0x0F == 0x05 and time.monotonic(), seconds=5, step=0.002)
            self.assertTrue(tripped, "never tripped")
            delay_ms = (tripped - sent) * 1000
            print("\nwatchdog %d ms, poll %d ms: safe levels seen %.1f ms after the last request"
                  % (self.WATCHDOG_MS, self.POLL_MS, delay_ms), file=sys.stderr)
            self.assertGreaterEqual(delay_ms, self.WATCHDOG_MS)
            # Liveness bound only (a loaded CI machine is slow; speed is a bench matter).
            self.assertLess((tripped - answered) * 1000, self.WATCHDOG_MS + self.POLL_MS + 1000)
            self.assertIn("watchdog: outputs to safe levels: 01=1 02=0 03=hold 04=0", t.log_text())
            self.assertEqual(t.pins(), (0xF0, 0x05))  # 01 high, 02 low, 03 held high, 04 low
            self.assertTrue(wait_for(lambda: c.call("read_discrete_inputs", 16, 1).bits[0]))
            c.call("read_coils", 0, 8)
            self.assertTrue(c.call("read_discrete_inputs", 16, 1).bits[0])  # reads do not clear it
            c.call("write_coil", 3, True)  # a write does
            self.assertFalse(c.call("read_discrete_inputs", 16, 1).bits[0])
            self.assertEqual(t.pins()[1] & 0x0F, 0x0D)
            # And it trips again after the next silence.
            self.assertTrue(wait_for(lambda: t.pins()[1] & 0x0F == 0x05, seconds=5))
            c.close()
        finally:
            t.stop()


class Load_Test(unittest.TestCase):
    """16 clients x 2000 mixed requests at once, beside an idle connection and
    a half-sent frame; every reply checked, every write accounted for."""

    CLIENTS = 16
    REQUESTS = 2000

    def run_round(self, t, requests):
        errors = []
        last = {}
        write_count = [0] * self.CLIENTS

        def client(k):
            try:
                c = Client(t)
                own = k if k < 8 else None
                rng = random.Random(k)
                for i in range(requests):
                    kind = i % 10
                    if kind == 0:
                        self.assertEqual(len(c.call("read_coils", 0, 8).bits), 8)
                    elif kind == 1:
                        self.assertEqual(len(c.call("read_discrete_inputs", 0, 8).bits), 8)
                    elif kind == 2:
                        self.assertFalse(c.call("read_discrete_inputs", 16, 1).bits[0])
                    elif kind == 3:
                        r = c.call("read_input_registers", 0, 2).registers
                        self.assertEqual(r[1], 0x00)  # every pin an output
                        self.assertLess(r[0], 0x100)
                    elif kind == 4:
                        self.assertEqual(len(c.call("read_input_registers", 16, 16).registers), 16)
                    elif kind == 5:
                        self.assertLess(c.call("read_holding_registers", 0, 1).registers[0], 0x100)
                    elif kind == 6:
                        c.call("read_coils", 8, 1, expect=2)
                    elif kind == 7:
                        c.call("write_coil", 32 + k % 8, True)
                    elif own is not None:
                        value = rng.random() < 0.5
                        if kind == 8:
                            r = c.call("write_coil", own, value)
                            self.assertEqual((r.address, r.value), (own, value))
                        else:
                            r = c.call("write_coils", own, [value])
                            self.assertEqual((r.address, r.count), (own, 1))
                        last[own] = value
                        write_count[k] += 1
                    else:
                        self.assertEqual(c.call("read_input_registers", 1, 1).registers, [0])
                c.close()
            except Exception as e:  # reported by the main thread
                errors.append("client %d: %r" % (k, e))

        threads = [threading.Thread(target=client, args=(k,)) for k in range(self.CLIENTS)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(timeout=300)
        self.assertFalse(any(th.is_alive() for th in threads), "clients hung")
        self.assertEqual(errors, [])
        return last, sum(write_count)

    def test_load(self):
        t = TARGET({"listen": "127.0.0.1:%d" % free_port(), "max_clients": "20", "idle_timeout_ms": "600000"},
                   inputs=0x00, levels=0x00)
        try:
            idle = socket.create_connection(("127.0.0.1", t.port), timeout=5)
            half = socket.create_connection(("127.0.0.1", t.port), timeout=5)
            request = mbap(bytes([4, 0, 1, 0, 1]), tid=0x4242)
            half.sendall(request[:5])
            writes_before = t.writes() if t.exact_writes else None
            self.run_round(t, 200)  # warm-up: the allocator settles
            rss_before = t.rss_kb()
            writes_mid = t.writes() if t.exact_writes else None
            started = time.monotonic()
            last, writes = self.run_round(t, self.REQUESTS)
            elapsed = time.monotonic() - started
            rss_after = t.rss_kb()
            print("\nload: %d x %d requests in %.1f s; RSS %d -> %d KiB"
                  % (self.CLIENTS, self.REQUESTS, elapsed, rss_before, rss_after), file=sys.stderr)
            if writes_mid is not None:
                self.assertGreater(writes_mid, writes_before)
                self.assertEqual(t.writes() - writes_mid, writes)  # not one write lost
            levels = t.pins()[1]
            for pin, value in last.items():
                self.assertEqual(levels >> pin & 1, int(value), "pin index %d" % pin)
            self.assertLessEqual(rss_after - rss_before, 256)
            # The half-sent frame was kept all along: its rest gets the answer.
            half.sendall(request[5:])
            half.settimeout(5)
            self.assertEqual(reply(half), mbap(bytes([4, 2, 0, 0]), tid=0x4242))
            idle.setblocking(False)
            with self.assertRaises(BlockingIOError):  # still open, nothing sent to it
                idle.recv(1)
            idle.close()
            half.close()
        finally:
            t.stop()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness")
    parser.add_argument("--daemon")
    parser.add_argument("--vboard")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
