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
import shutil
import signal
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
    """A port free on every address, below the kernel's ephemeral range: the
    client connections of tests running beside this one take their ports
    from that range, and one could take a port chosen there before the
    server under test binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first_ephemeral = int(f.read().split()[0])
    for _ in range(200):
        port = random.randrange(max(1024, first_ephemeral - 12000), first_ephemeral)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below %d" % first_ephemeral)


class Target:
    """A running server: `proc` its process, `log` the file of its standard error."""

    def alive(self):
        return self.proc.poll() is None

    def log_text(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def sanitized(self):
        return built_with_sanitizer(self.program)


def built_with_sanitizer(program):
    """Whether `program` is an AddressSanitizer build (it needs libasan)."""
    with open(program, "rb") as f:
        return b"libasan.so" in f.read()


class Harness(Target):
    """modbus_harness: the face over an in-memory board."""

    exact_writes = True
    writes_in_snapshot = False  # a write shows in reads after the next poll

    def __init__(self, keys, safe=None, inputs=0xF0, levels=0x00, poll_ms=10):
        self.program = ARGS.harness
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

    def _ask(self, command):
        """The harness's one-line answer to `command`."""
        with self.lock:
            self.replies.clear()
        self.proc.stdin.write(command + "\n")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            with self.lock:
                if self.replies:
                    return self.replies[0]
            time.sleep(0.002)
        raise AssertionError("harness did not answer")

    def _stats(self):
        return dict(w.split("=") for w in self._ask("stats").split()[1:])

    def set_measure(self, index, pulses, hz, latched):
        """What the board measures on pin index `index`, as the daemon would."""
        self.proc.stdin.write("measure %d %d %r %d\n" % (index, pulses, hz, latched))

    def measure(self, index):
        """(pulses, frequency in Hz, latched) of pin index `index` on the board now."""
        words = self._ask("measure %d" % index).split()
        assert words[:2] == ["measure", str(index)], words
        return int(words[2]), float(words[3]), words[4] == "1"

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

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        self.reader.join(timeout=10)
        self.proc.stdout.close()
        self.log.close()
        return self.proc.returncode


class Daemon(Target):
    """zr4-didod under vboard on a state file of its own; the pins are read
    and flipped through that file (vboard --show, --pin), as another program
    on the board would see and move them."""

    exact_writes = False  # the ports keep no count of writes
    writes_in_snapshot = True  # the daemon reads the pins again right after a write

    def __init__(self, keys, safe=None, inputs=0xF0, levels=0x00, poll_ms=10):
        self.dir = tempfile.mkdtemp(prefix="zr4-modbus-")
        self.state = os.path.join(self.dir, "board.state")
        self.config = os.path.join(self.dir, "zr4-didod.conf")
        self.poll_ms = poll_ms
        pins = []
        for i, number in enumerate(PIN_NUMBERS):
            pins += ["--pin", "%02d=%s:%d" % (number, "in" if inputs >> i & 1 else "out", levels >> i & 1)]
        self._vboard(*pins)
        self.write_config(keys, safe)
        self.log = open(os.path.join(self.dir, "log"), "w+b")
        self.program = ARGS.daemon
        self.proc = subprocess.Popen([ARGS.vboard, "--state", self.state, "--", ARGS.daemon, "--config", self.config],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log,
                                     start_new_session=True)
        # The socket line is the last of start-up: the Modbus port listens by then.
        wait_for(lambda: not self.alive() or "polling every" in self.log_text(), seconds=20)
        if not self.alive() or "polling every" not in self.log_text():
            text = self.log_text()
            self.stop()
            raise AssertionError("daemon did not start (status %s):\n%s" % (self.proc.returncode, text))
        self.port = int(keys["listen"].rsplit(":", 1)[1])

    def write_config(self, keys, safe=None):
        text = ("[daemon]\nsocket = %s/sock\nruntime_dir = %s\nstate_dir = %s\nuser = root\ngroup = root\npoll_ms = %d\n"
                % (self.dir, self.dir, self.dir, self.poll_ms))
        text += "[modbus]\n" + "".join("%s = %s\n" % kv for kv in keys.items())
        for i, v in (safe or {}).items():
            text += "[pin %02d]\nsafe = %s\n" % (PIN_NUMBERS[i], v)
        with open(self.config, "w") as f:
            f.write(text)

    def reload(self, keys, safe=None):
        self.write_config(keys, safe)
        before = self.log_text().count("reloaded:")
        self.proc.send_signal(signal.SIGHUP)  # vboard sends it on to the daemon
        assert wait_for(lambda: self.log_text().count("reloaded:") > before), self.log_text()

    def _vboard(self, *args):
        r = subprocess.run([ARGS.vboard, "--state", self.state] + list(args), capture_output=True, text=True,
                           timeout=20)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def pins(self):
        """(inputs mask, levels mask) of the board itself."""
        out = self._vboard("--show")
        rows = {}
        for line in out.splitlines():
            if ":" in line:
                name, value = line.split(":", 1)
                rows[name.strip()] = value.replace(" ", "")
        inputs = sum(1 << i for i, c in enumerate(rows["In/Out"]) if c == "I")
        levels = sum(1 << i for i, c in enumerate(rows["Level"]) if c == "1")
        return inputs, levels

    def set_level(self, index, level):
        self._vboard("--pin", "%02d=%d" % (PIN_NUMBERS[index], level))

    def fail_writes(self, count):
        return False  # the library's several-outputs call fails only for an input pin (answered 02)

    def rss_kb(self):
        with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
            daemon = int(f.read().split()[0])
        with open("/proc/%d/status" % daemon) as f:
            return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()  # vboard; its programs end with it
                self.proc.wait(timeout=10)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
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
            ("read_input_registers", (62, 3), 2),
            ("read_input_registers", (0, 126), 3),
            ("read_holding_registers", (1, 1), 2),
            ("read_holding_registers", (0, 2), 2),
            ("read_holding_registers", (31, 2), 2),
            ("read_holding_registers", (47, 2), 2),
            ("read_discrete_inputs", (16, 9), 2),  # 17-23 unmapped
            ("read_discrete_inputs", (31, 2), 2),
            ("read_coils", (47, 2), 2),
            ("write_coil", (4, True), 2),  # pin 11 is an input
            ("write_coil", (8, True), 2),
            ("write_coil", (48, True), 2),
            ("write_coils", (2, [True, True, True]), 2),  # 03, 04, 11: refused whole
            ("write_register", (0, 0x10), 2),
            ("write_register", (0, 0x100), 3),
            ("write_register", (1, 0), 2),
            ("write_registers", (0, [1, 2]), 2),
            ("write_register", (32, 1), 2),  # half of pin 01's pair
            ("write_registers", (33, [0, 1]), 2),  # pins 01 and 02 split
            ("write_registers", (46, [0, 1, 2, 3]), 2),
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
            self.skipTest("ports that fail: run with --harness (the daemon's write fails only for an input, 02)")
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


class Measure_Test(unittest.TestCase):
    """Pulses, frequencies and latches (input registers 32-63, discrete inputs
    24-31), presets (holding registers 32-47) and latch clears (coils 40-47),
    over measures the test sets on the in-memory board."""

    # (pulses, Hz, latched) by pin index; the frequencies are read in hundredths.
    MEASURES = [(0, 0.0, 0), (1, 0.5, 1), (70000, 12.344, 0), (0x7FFFFFFF, 12.346, 1),
                (0xFFFFFFFF, 1000.0, 1), (65535, 99.996, 0), (65536, 0.004, 0), (123456789, 50000000.0, 1)]

    @classmethod
    def setUpClass(cls):
        if TARGET is not Harness:
            raise unittest.SkipTest("measures set from outside: run with --harness")
        cls.t = TARGET({"listen": "127.0.0.1:%d" % free_port()})

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()

    def setUp(self):
        for index, (pulses, hz, latched) in enumerate(self.MEASURES):
            self.t.set_measure(index, pulses, hz, latched)
        self.assertEqual(self.t.measure(7), (123456789, 50000000.0, True))  # the harness has them
        self.c = Client(self.t)

    def tearDown(self):
        self.c.close()

    @staticmethod
    def pairs(registers):
        return [registers[k] << 16 | registers[k + 1] for k in range(0, len(registers), 2)]

    def test_reads(self):
        c = self.c
        registers = c.call("read_input_registers", 32, 32).registers
        self.assertEqual(self.pairs(registers[:16]), [m[0] for m in self.MEASURES])
        self.assertEqual(self.pairs(registers[16:]),
                         [0, 50, 1234, 1235, 100000, 10000, 0, 0xFFFFFFFF])  # rounded, saturated
        self.assertEqual(c.call("read_discrete_inputs", 24, 8).bits[:8], [bool(m[2]) for m in self.MEASURES])
        self.assertEqual(c.call("read_holding_registers", 32, 16).registers, registers[:16])
        # One read across edge counters, pulses and frequencies.
        run = c.call("read_input_registers", 16, 48).registers
        self.assertEqual(run[16:], registers)
        self.assertEqual(c.call("read_coils", 32, 16).bits[:16], [False] * 16)

    def test_preset_and_latch_clear(self):
        c = self.c
        c.call("write_registers", 36, [0x0001, 0x1170, 0, 0])  # pins 03 and 04
        self.assertEqual(self.t.measure(2)[0], 70000)
        self.assertEqual(self.t.measure(3)[0], 0)
        self.assertEqual(self.pairs(c.call("read_input_registers", 36, 4).registers), [70000, 0])
        self.assertEqual(self.pairs(c.call("read_holding_registers", 36, 4).registers), [70000, 0])
        for name, args in [("write_register", (36, 7)), ("write_registers", (37, [0, 7])),
                           ("write_registers", (46, [0, 7, 0]))]:
            with self.subTest(name=name, args=args):
                c.call(name, *args, expect=2)
        self.assertEqual([self.t.measure(i)[0] for i in (2, 3, 7)], [70000, 0, 123456789])
        c.call("write_coil", 41, False)  # writing 0 clears nothing
        self.assertTrue(self.t.measure(1)[2])
        c.call("write_coil", 41, True)
        self.assertFalse(self.t.measure(1)[2])
        c.call("write_coils", 40, [False, False, False, True, True])  # pins 04 and 11
        self.assertEqual([self.t.measure(i)[2] for i in range(8)],
                         [False, False, False, False, False, False, False, True])
        self.assertEqual(c.call("read_discrete_inputs", 24, 8).bits[:8], [False] * 7 + [True])

    def test_mbpoll(self):
        def mbpoll(*args):
            r = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(self.t.port), "-0", "-1", "-o", "2"] + list(args),
                               capture_output=True, text=True, timeout=20)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            return [int(v, 0) for v in re.findall(r"^\[\d+\]:\s+(\S+)", r.stdout, re.M)]

        self.assertEqual(mbpoll("-t", "3:int", "-B", "-r", "32", "-c", "4", "127.0.0.1"),
                         [0, 1, 70000, 0x7FFFFFFF])
        self.assertEqual(mbpoll("-t", "1", "-r", "24", "-c", "8", "127.0.0.1"), [0, 1, 0, 1, 1, 0, 0, 1])
        mbpoll("-t", "4:int", "-B", "-r", "34", "127.0.0.1", "123456")  # FC 16, one pair
        self.assertEqual(self.t.measure(1)[0], 123456)
        mbpoll("-t", "0", "-r", "43", "127.0.0.1", "1")
        self.assertFalse(self.t.measure(3)[2])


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
    POLL_MS = 50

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
            # The daemon logs the trip just after it has driven the pins.
            trip_line = "watchdog: outputs to safe levels: 01=1 02=0 03=hold 04=0"
            self.assertTrue(wait_for(lambda: trip_line in t.log_text()), t.log_text())
            # The silence the daemon itself measured when it tripped: at most
            # one poll period late.
            measured = wait_for(lambda: re.search(r"watchdog: no request for (\d+) ms", t.log_text()))
            self.assertTrue(measured, t.log_text())
            silence = int(measured.group(1))
            self.assertGreaterEqual(silence, self.WATCHDOG_MS)
            self.assertLessEqual(silence, self.WATCHDOG_MS + self.POLL_MS)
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


class Config_Test(unittest.TestCase):
    """The daemon's configuration: [modbus] errors name FILE:LINE, a port
    that cannot be had stops the start, SIGHUP takes new settings."""

    def setUp(self):
        if TARGET is not Daemon:
            self.skipTest("the daemon's own configuration")

    def test_errors_name_file_and_line(self):
        head = "[daemon]\nuser = root\ngroup = root\n"
        cases = [  # (text after head, line, message)
            ("[modbus]\nlisten = 127.0.0.1\n", 5, "listen: not ADDRESS:PORT"),
            ("[modbus]\nlisten = [::1]:70000\n", 5, "listen: not ADDRESS:PORT"),
            ("[modbus]\nlisten = 127.0.0.1:1502\nallow = 127.0.0.1/33\n", 6, "allow: not comma-separated"),
            ("[modbus]\nlisten = 127.0.0.1:1502\nallow = 10.0.0.1/8\n", 6, "allow: not comma-separated"),
            ("[modbus]\nlisten = 127.0.0.1:1502\n\nmax_clients = 0\n", 7, "max_clients: not a number from 1 to 64"),
            ("[modbus]\nlisten = 127.0.0.1:1502\nwatchdog_ms = 5\n", 6, "watchdog_ms: not 0 (off)"),
            ("[modbus]\nlisten = 127.0.0.1:1502\nidle_timeout_ms = x\n", 6, "idle_timeout_ms: not a number"),
            ("[modbus]\nlisten = 127.0.0.1:1502\nport = 502\n", 6, "unknown key 'port' in [modbus]"),
            ("[modbus]\nlisten = 127.0.0.1:1502\n[pin 03]\nsafe = 2\n", 7, "safe: not 0, 1 or hold: '2'"),
            ("; no listen\n[modbus]\nmax_clients = 4\n", 5, "[modbus] needs listen"),
            ("[modbus]\n", 4, "[modbus] needs listen"),
        ]
        folder = tempfile.mkdtemp(prefix="zr4-modbus-")
        try:
            path = os.path.join(folder, "bad.conf")
            for text, line, message in cases:
                with self.subTest(text=text):
                    with open(path, "w") as f:
                        f.write(head + text)
                    r = subprocess.run([ARGS.daemon, "--check-config", "--config", path], capture_output=True,
                                       text=True, timeout=20)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertTrue(r.stderr.startswith("%s:%d: %s" % (path, line, message)), r.stderr)
            with open(path, "w") as f:
                f.write(head + "[modbus]\nlisten = 127.0.0.1:1502\n[pin 03]\nsafe = hold\n")
            r = subprocess.run([ARGS.daemon, "--check-config", "--config", path], capture_output=True, text=True,
                               timeout=20)
            self.assertEqual((r.returncode, r.stdout), (0, "configuration OK: %s\n" % path), r.stderr)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_port_taken_stops_the_start(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            with self.assertRaises(AssertionError) as failed:
                Daemon({"listen": "127.0.0.1:%d" % port})
            self.assertIn("(status 1)", str(failed.exception))
            self.assertIn("modbus: cannot listen on 127.0.0.1:%d: Address already in use" % port,
                          str(failed.exception))

    def test_reload_takes_the_watchdog_and_safe_levels(self):
        keys = {"listen": "127.0.0.1:%d" % free_port()}
        t = Daemon(keys, inputs=0xF0, levels=0x00, poll_ms=20)
        try:
            c = Client(t)
            c.call("write_coils", 0, [False, True, False, True])
            t.reload(dict(keys, watchdog_ms="200", allow="127.0.0.1/32"), safe={0: "1", 1: "hold", 3: "0"})
            self.assertIn("[modbus] and safe levels", t.log_text())
            c.call("read_coils", 0, 1)  # the last request; then silence
            self.assertTrue(wait_for(lambda: t.pins()[1] & 0x0F == 0x03, seconds=5), t.log_text())
            self.assertTrue(c.call("read_discrete_inputs", 16, 1).bits[0])
            # The new allow list holds for new peers at once.
            outside = socket.socket()
            outside.bind(("127.0.0.2", 0))
            outside.connect(("127.0.0.1", t.port))
            self.assertTrue(closed_by_server(outside))
            outside.close()
            # A new listen address waits for a restart; the old one serves on.
            t.reload(dict(keys, listen="127.0.0.1:%d" % free_port()))
            self.assertIn("a new listen address takes a restart", t.log_text())
            self.assertEqual(c.call("read_input_registers", 1, 1).registers, [0xF0])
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
                        bits = c.call("read_coils", 0, 8).bits
                        self.assertEqual(len(bits), 8)
                        if own in last and t.writes_in_snapshot:  # this client's write just before
                            self.assertEqual(bits[own], last[own], "write lost")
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
            # A sanitizer build's allocator keeps memory of its own (its
            # quarantine of freed blocks, per-thread caches): the resident size
            # says what the daemon keeps only in the other builds.
            if not t.sanitized():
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
    global TARGET
    if ARGS.daemon:
        if not ARGS.vboard:
            parser.error("--daemon needs --vboard")
        TARGET = Daemon
    elif not ARGS.harness:
        parser.error("give --harness PATH or --daemon PATH --vboard PATH")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
