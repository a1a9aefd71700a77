#!/usr/bin/python3
"""zr4-dido-mqtt against a real broker (mosquitto) and real clients
(mosquitto_pub, mosquitto_sub, paho-mqtt), with zr4-didod under vboard.

    bridge_test.py --bridge PATH --daemon PATH --vboard PATH --dido PATH [unittest args]

Every test starts its own broker on a free loopback port with a config file
of its own, in a temporary folder; every wait is bounded.
"""
import argparse
import getpass
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

import paho.mqtt.client as paho

ARGS = None
PINS = ["01", "02", "03", "04", "11", "12", "13", "14"]


def wait_for(check, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.02)
    return check()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """A child with its standard error in a file; stopped for sure at the end."""

    def __init__(self, args, log_path, **kwargs):
        self.log_path = log_path
        self.log = open(log_path, "w+b")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                     start_new_session=True, **kwargs)

    def alive(self):
        return self.proc.poll() is None

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def send(self, number):
        if self.alive():
            self.proc.send_signal(number)

    def stop(self, number=signal.SIGTERM):
        self.send(number)
        try:
            return self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait(timeout=10)
        finally:
            self.log.close()


class Broker(Process):
    """mosquitto on 127.0.0.1:port with `extra` lines in its configuration."""

    def __init__(self, folder, port=None, extra=""):
        self.port = port or free_port()
        self.folder = folder
        self.extra = extra
        conf = os.path.join(folder, "mosquitto-%d.conf" % self.port)
        with open(conf, "w") as f:
            # As root mosquitto would drop to its own user, which cannot read this folder.
            f.write("listener %d 127.0.0.1\nuser %s\npersistence false\nlog_dest stderr\nlog_type error\n"
                    "log_type warning\n%s" % (self.port, getpass.getuser(), extra or "allow_anonymous true\n"))
        super().__init__(["/usr/sbin/mosquitto", "-c", conf], os.path.join(folder, "mosquitto-%d.log" % self.port))

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                return False
        assert wait_for(listening), "mosquitto did not start:\n" + self.text()

    def restart(self):
        self.stop()
        return Broker(self.folder, self.port, self.extra)


class Board:
    """zr4-didod under vboard on a state file of its own."""

    def __init__(self, folder, name, lease_pins=True, classes=None):
        self.dir = os.path.join(folder, name)
        os.mkdir(self.dir)
        self.state = os.path.join(self.dir, "board.state")
        self.socket = os.path.join(self.dir, "sock")
        self.config = os.path.join(self.dir, "zr4-didod.conf")
        safe = "safe = 0\n" if lease_pins else ""
        # {pin: device_class}, each a line of the pin's section.
        extra = {pin: "device_class = %s\n" % c for pin, c in (classes or {}).items()}
        with open(self.config, "w") as f:
            f.write("[daemon]\nsocket = %s\nruntime_dir = %s\nstate_dir = %s\nuser = root\ngroup = root\npoll_ms = 10\n"
                    "[pin 01]\nname = lamp\ndirection = out\ninitial = 0\n%s%s"
                    "[pin 02]\ndirection = out\ninitial = 1\n%s"
                    "[pin 11]\nname = door\ndirection = in\n%s" % (self.socket, self.dir, self.dir, safe, extra.get("01", ""),
                                                                   safe, extra.get("11", "")))
        self.vboard("--all-zero", "--pin", "11=in:0")  # 12-14 outputs: a direction to change
        self.daemon = None
        self.start()

    def start(self):
        log = os.path.join(self.dir, "daemon.log")
        self.daemon = Process([ARGS.vboard, "--state", self.state, "--", ARGS.daemon, "--config", self.config], log)
        assert wait_for(lambda: not self.daemon.alive() or "polling every" in self.daemon.text(), 20), \
            self.daemon.text()
        assert self.daemon.alive(), self.daemon.text()

    def vboard(self, *args):
        r = subprocess.run([ARGS.vboard, "--state", self.state] + list(args), capture_output=True, text=True,
                           timeout=20)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def status(self):
        """The daemon's status reply, asked on a connection of its own."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(self.socket)
            s.sendall(b'{"cmd":"status"}\n')
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(65536)
                assert chunk, "the daemon closed the connection"
                reply += chunk
        return json.loads(reply)

    def get(self, pin):
        """ZR4_DIDO -get on the same state: (direction word, level)."""
        out = self.vboard("--", ARGS.dido, "-get", pin)
        m = re.search(r"(Input|Output)\(\d\)\s+(High|Low)", out)
        assert m, out
        return m.group(1), 1 if m.group(2) == "High" else 0


class Bridge(Process):
    def __init__(self, folder, board, broker, name="b1", extra="", port=None):
        self.config = os.path.join(folder, "bridge-%s.conf" % name)
        self.write_config(board, port or broker.port, name, extra)
        super().__init__([ARGS.bridge, "--config", self.config], os.path.join(folder, "bridge-%s.log" % name))

    def write_config(self, board, port, name, extra):
        with open(self.config, "w") as f:
            f.write("[mqtt]\nbroker = 127.0.0.1:%d\nboard = %s\nsocket = %s\n%s" %
                    (port, name, board.socket, extra))


class Listener:
    """A paho subscriber that keeps every message: (topic, payload, retain)."""

    def __init__(self, port, topics=("#",), **tls):
        self.messages = []
        self.lock = threading.Lock()
        self.client = paho.Client(client_id="listener-%d-%f" % (os.getpid(), time.monotonic()))
        if tls:
            self.client.tls_set(**tls)
        self.client.on_message = self._take
        connected = threading.Event()
        self.client.on_connect = lambda c, u, f, rc: (c.subscribe([(t, 1) for t in topics]), connected.set())
        self.client.connect("127.0.0.1", port, keepalive=10)
        self.client.loop_start()
        assert connected.wait(10), "the listener did not connect"

    def _take(self, client, userdata, message):
        with self.lock:
            self.messages.append((message.topic, message.payload.decode(errors="replace"), bool(message.retain)))

    def all(self, topic=None):
        with self.lock:
            return [m for m in self.messages if topic is None or m[0] == topic]

    def last(self, topic):
        found = self.all(topic)
        return found[-1][1] if found else None

    def wait(self, topic, payload=None, seconds=10, after=0):
        """The first message on `topic` (with `payload`) from index `after` on."""
        def found():
            with self.lock:
                return [m for m in self.messages[after:] if m[0] == topic and (payload is None or m[1] == payload)]
        wait_for(found, seconds)
        hits = found()
        return hits[0] if hits else None

    def mark(self):
        with self.lock:
            return len(self.messages)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Fake_Broker:
    """A listening socket on loopback that plays a broker's part by hand."""

    def __init__(self, test):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.server.settimeout(10)
        self.port = self.server.getsockname()[1]
        test.cleanups.append(self.server.close)
        # A board for the bridge's configuration: only the broker matters here.
        self.no_daemon = types.SimpleNamespace(socket=os.path.join(test.folder, "no-daemon.sock"))

    def accept(self):
        connection, _ = self.server.accept()
        connection.settimeout(10)
        return connection

    @staticmethod
    def read_connect(connection):
        """Reads a CONNECT; its protocol level."""
        packet = b""
        while len(packet) < 2 or len(packet) < 2 + packet[1]:
            chunk = connection.recv(4096)
            assert chunk, packet
            packet += chunk
        # CONNECT, remaining length (one byte: short here), "MQTT", the level.
        assert (packet[0], packet[2:8]) == (0x10, b"\x00\x04MQTT"), packet
        return packet[8]


def man_example(page, start):
    """The text of the example in man/PAGE that starts with `start` (lines up to its .EE)."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "man", page)) as f:
        text = f.read()
    block = text[text.index("\n" + start) + 1:]
    block = block[:block.index("\n.EE")].replace("\\-", "-")
    return block


def publish(port, topic, payload, *extra):
    """mosquitto_pub; a payload of None sends an empty message (-n)."""
    message = ["-n"] if payload is None else ["-m", payload]
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", topic] + message
                   + list(extra), check=True, timeout=10)


class Bridge_Test(unittest.TestCase):
    P = "zr4dido/b1"

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zr4-mqtt-")
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            try:
                cleanup()
            except Exception:  # the rest is cleaned up all the same
                pass
        shutil.rmtree(self.folder, ignore_errors=True)

    def broker(self, extra=""):
        b = Broker(self.folder, extra=extra)
        self.cleanups.append(lambda: b.stop(signal.SIGKILL))
        return b

    def board(self, name="board", **kw):
        b = Board(self.folder, name, **kw)
        self.cleanups.append(lambda: b.daemon.stop())
        return b

    def bridge(self, board, broker, name="b1", extra="", port=None):
        b = Bridge(self.folder, board, broker, name, extra, port)
        self.cleanups.append(lambda: b.stop(signal.SIGKILL))
        return b

    def listener(self, broker, *topics, **tls):
        li = Listener(broker.port, topics or ("#",), **tls)
        self.cleanups.append(li.close)
        return li

    def online(self, listener, bridge, prefix=None, seconds=10, after=0):
        hit = listener.wait((prefix or self.P) + "/status", "online", seconds, after)
        self.assertIsNotNone(hit, bridge.text())

    def started(self, extra="", lease_pins=True):
        broker = self.broker()
        board = self.board(lease_pins=lease_pins)
        bridge = self.bridge(board, broker, extra=extra)
        listener = self.listener(broker)
        self.online(listener, bridge)
        return broker, board, bridge, listener

    # ---------------------------------------------------------------------------------------

    def test_retained_state_and_discovery_at_start(self):
        broker, board, bridge, _ = self.started()
        # A subscriber that comes later gets all of it from the broker, retained.
        late = self.listener(broker)
        P = self.P
        wanted = {P + "/status": "online", P + "/01": "0", P + "/01/direction": "out", P + "/02": "1",
                  P + "/02/direction": "out", P + "/11": "0", P + "/11/direction": "in", P + "/11/edges": "0"}
        self.assertTrue(wait_for(lambda: all(late.last(t) == v for t, v in wanted.items())),
                        {t: late.last(t) for t in wanted})
        for pin in PINS:
            for leaf in ("", "/direction", "/edges"):
                hit = late.wait(P + "/" + pin + leaf, seconds=2)
                self.assertIsNotNone(hit, pin + leaf)
                self.assertTrue(hit[2], "not retained: " + pin + leaf)
        switch = json.loads(late.wait("homeassistant/switch/zr4dido_b1/01/config")[1])
        self.assertEqual(switch["unique_id"], "zr4dido_b1_01")
        self.assertEqual(switch["name"], "lamp")
        self.assertEqual(switch["state_topic"], P + "/01")
        self.assertEqual(switch["command_topic"], P + "/01/set")
        self.assertEqual(switch["availability_topic"], P + "/status")
        self.assertEqual(switch["device"]["model"], "ZR4")
        self.assertEqual(switch["device"]["identifiers"], ["zr4dido_b1"])
        sensor = json.loads(late.wait("homeassistant/binary_sensor/zr4dido_b1/11/config")[1])
        self.assertEqual(sensor["name"], "door")
        self.assertNotIn("command_topic", sensor)
        self.assertEqual((sensor["payload_on"], sensor["payload_off"]), ("1", "0"))
        # An output has no binary_sensor config left (an empty retained one is none).
        self.assertIsNone(late.wait("homeassistant/binary_sensor/zr4dido_b1/01/config", seconds=0.5))

    def test_input_edge_and_direction_change(self):
        broker, board, bridge, listener = self.started()
        P = self.P
        at = listener.mark()
        board.vboard("--pin", "11=1")
        self.assertIsNotNone(listener.wait(P + "/11", "1", after=at), bridge.text())
        event = json.loads(listener.wait(P + "/event", after=at)[1])
        self.assertEqual({k: event[k] for k in ("pin", "name", "edge", "level", "count")},
                         {"pin": 11, "name": "door", "edge": "rising", "level": 1, "count": 1})
        self.assertRegex(event["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$")
        self.assertIsNotNone(listener.wait(P + "/11/edges", "1", after=at))
        self.assertFalse(listener.wait(P + "/event", after=at)[2], "an event is not retained")
        # A direction changed by another client: republished, discovery moved.
        at = listener.mark()
        board.vboard("--pin", "12=in:1")
        self.assertIsNotNone(listener.wait(P + "/12/direction", "in", after=at), bridge.text())
        self.assertIsNotNone(listener.wait(P + "/12", "1", after=at))
        config = listener.wait("homeassistant/binary_sensor/zr4dido_b1/12/config", after=at)
        self.assertEqual(json.loads(config[1])["name"], "Input 12")
        self.assertIsNotNone(listener.wait("homeassistant/switch/zr4dido_b1/12/config", "", after=at))
        # Nothing of the event is kept by the broker.
        late = self.listener(broker, P + "/event")
        time.sleep(0.3)
        self.assertEqual(late.all(), [])

    def test_set_drives_the_output(self):
        broker, board, bridge, listener = self.started()
        P = self.P
        for payload, level in (("1", 1), ("OFF", 0), ("on", 1), ("false", 0), ("true", 1)):
            at = listener.mark()
            publish(broker.port, P + "/01/set", payload)
            self.assertIsNotNone(listener.wait(P + "/01", str(level), after=at), payload + bridge.text())
            self.assertEqual(board.get("01"), ("Output", level), payload)
        self.assertEqual(listener.all(P + "/error"), [])

    def test_refused_and_bad_commands_publish_errors_and_change_nothing(self):
        broker, board, bridge, listener = self.started()
        P = self.P
        cases = [(P + "/11/set", "1", "refused"), (P + "/01/set", "2", "bad_payload"),
                 (P + "/01/pulse", '{"ms":0}', "bad_payload"), (P + "/01/pulse", "soon", "bad_payload"),
                 (P + "/01/pulse", '{"ms":300}', "bad_payload")]
        errors = []
        for topic, payload, code in cases:
            at = listener.mark()
            publish(broker.port, topic, payload)
            hit = listener.wait(P + "/error", after=at)
            self.assertIsNotNone(hit, topic + " " + payload)
            error = json.loads(hit[1])
            self.assertEqual((error["topic"], error["code"]), (topic, code), error)
            self.assertTrue(error["error"])
            errors.append(error)
        # zr4-dido-mqtt(8) shows the first one as it is.
        self.assertEqual(json.loads(man_example("zr4-dido-mqtt.8", '{"topic":').replace("cabinet7", "b1")), errors[0])
        self.assertEqual(board.get("11"), ("Input", 0))
        self.assertEqual(board.get("01"), ("Output", 0))
        self.assertIn(P + "/11/set", bridge.text())  # and a log line

    def test_retained_command_is_refused_connected_or_not(self):
        broker, board, bridge, listener = self.started()
        P = self.P

        def flip_02():
            """A plain command on another output, carried out: the bridge got past what came before."""
            want = 1 - board.get("02")[1]
            publish(broker.port, P + "/02/set", str(want))
            self.assertTrue(wait_for(lambda: board.get("02") == ("Output", want)), bridge.text())

        def errors(after):
            return [m for m in listener.all()[after:] if m[0] == P + "/error"]

        for verb, payload in (("set", "1"), ("pulse", '{"level":1,"ms":5000}')):
            topic = P + "/01/" + verb
            # While the bridge is connected: refused, not carried out.
            at = listener.mark()
            publish(broker.port, topic, payload, "-r")
            error = listener.wait(P + "/error", after=at)
            self.assertIsNotNone(error, verb + ": " + bridge.text())
            self.assertEqual((json.loads(error[1])["topic"], json.loads(error[1])["code"]), (topic, "retained"))
            flip_02()
            self.assertEqual(board.get("01"), ("Output", 0), verb)
            self.assertIsNone(listener.wait(P + "/01", "1", after=at, seconds=0), verb)
            # The broker keeps it and hands it to the next start: refused again.
            bridge.stop(signal.SIGKILL)
            at = listener.mark()
            bridge = self.bridge(board, broker)
            self.online(listener, bridge, after=at)
            error = listener.wait(P + "/error", after=at)
            self.assertIsNotNone(error, bridge.text())
            self.assertEqual((json.loads(error[1])["topic"], json.loads(error[1])["code"]), (topic, "retained"))
            self.assertEqual(board.get("01"), ("Output", 0), verb)
            # Cleared as zr4-dido-mqtt(8) says: no error for the clearing, none at the next start.
            at = listener.mark()
            publish(broker.port, topic, None, "-r")
            flip_02()
            bridge.stop(signal.SIGKILL)
            bridge = self.bridge(board, broker)
            self.online(listener, bridge, after=at)
            flip_02()
            self.assertEqual(errors(at), [], bridge.text())
            self.assertEqual(board.get("01"), ("Output", 0), verb)

    def test_pulse_reverts_even_when_the_bridge_is_killed(self):
        broker, board, bridge, listener = self.started()
        P = self.P
        at = listener.mark()
        publish(broker.port, P + "/01/pulse", '{"level":1,"ms":1500}')
        self.assertIsNotNone(listener.wait(P + "/01", "1", after=at), bridge.text())
        bridge.stop(signal.SIGKILL)
        self.assertEqual(board.get("01"), ("Output", 1))
        self.assertTrue(wait_for(lambda: board.get("01") == ("Output", 0), 5), "the pulse did not revert")
        # A bare number pulses high.
        at = listener.mark()
        bridge2 = self.bridge(board, broker)
        self.online(listener, bridge2, after=at)
        at = listener.mark()
        publish(broker.port, P + "/02/set", "0")
        self.assertIsNotNone(listener.wait(P + "/02", "0", after=at))
        at = listener.mark()
        publish(broker.port, P + "/02/pulse", "300")
        self.assertIsNotNone(listener.wait(P + "/02", "1", after=at))
        self.assertIsNotNone(listener.wait(P + "/02", "0", after=at))

    def test_kill_gives_the_last_will(self):
        broker, board, bridge, listener = self.started()
        at = listener.mark()
        bridge.stop(signal.SIGKILL)
        self.assertIsNotNone(listener.wait(self.P + "/status", "offline", after=at), "no last will")
        late = self.listener(broker, self.P + "/status")
        self.assertIsNotNone(late.wait(self.P + "/status", "offline"), "the last will is not retained")

    def test_kill_gives_the_last_will_and_the_lease_safe_levels(self):
        broker, board, bridge, listener = self.started(extra="lease_ms = 500\n")
        P = self.P
        publish(broker.port, P + "/01/set", "1")
        self.assertTrue(wait_for(lambda: board.get("01") == ("Output", 1)), bridge.text())
        at = listener.mark()
        bridge.stop(signal.SIGKILL)
        self.assertIsNotNone(listener.wait(P + "/status", "offline", after=at), "no last will")
        # safe = 0 for both outputs; 02 started high.
        self.assertTrue(wait_for(lambda: board.get("01") == ("Output", 0) and board.get("02") == ("Output", 0), 5),
                        board.daemon.text())

    def test_broker_link_down_runs_into_the_lease(self):
        broker, board, bridge, listener = self.started(extra="lease_ms = 400\n")
        publish(broker.port, self.P + "/02/set", "1")
        listener.close()
        broker.stop(signal.SIGKILL)
        self.assertTrue(wait_for(lambda: board.get("02") == ("Output", 0), 5), board.daemon.text())
        self.assertTrue(bridge.alive())

    def test_stop_publishes_offline_and_ends_the_lease(self):
        # A lease far longer than any stall of a loaded machine or a sanitizer
        # build: only the stop itself can end it, and a connection that closes
        # with its lease still held trips it.
        broker, board, bridge, listener = self.started(extra="lease_ms = 600000\n")
        self.assertTrue(wait_for(lambda: board.status()["leases"] == 1), board.status())
        at = listener.mark()
        self.assertEqual(bridge.stop(signal.SIGTERM), 0, bridge.text())
        self.assertIsNotNone(listener.wait(self.P + "/status", "offline", after=at))
        late = self.listener(broker, self.P + "/status")
        self.assertIsNotNone(late.wait(self.P + "/status", "offline"), "offline is not retained")
        # The lease ended without a trip: none held, none tripped, no trip logged.
        self.assertTrue(wait_for(lambda: board.status()["leases"] == 0), board.status())
        status = board.status()
        self.assertEqual((status["leases"], status["lease_trips"]), (0, 0), status)
        self.assertNotIn("lease:", board.daemon.text())
        self.assertEqual(board.get("02"), ("Output", 1))

    def test_broker_restart_republishes_everything(self):
        broker, board, bridge, listener = self.started()
        listener.close()
        broker = broker.restart()  # no persistence: the retained messages are gone
        self.cleanups.append(lambda: broker.stop(signal.SIGKILL))
        late = self.listener(broker)
        self.online(late, bridge, seconds=15)
        P = self.P
        for topic, value in ((P + "/01", "0"), (P + "/11/direction", "in"), (P + "/02", "1")):
            self.assertIsNotNone(late.wait(topic, value, seconds=5), topic)
        self.assertIsNotNone(late.wait("homeassistant/switch/zr4dido_b1/01/config", seconds=5))
        # Commands work again, once.
        at = late.mark()
        publish(broker.port, P + "/01/set", "1")
        self.assertIsNotNone(late.wait(P + "/01", "1", after=at))
        time.sleep(0.3)
        self.assertEqual([m for m in late.messages[at:] if m[0] == P + "/01"], [(P + "/01", "1", False)])

    def test_daemon_restart_goes_offline_and_online(self):
        broker, board, bridge, listener = self.started()
        at = listener.mark()
        board.daemon.stop()
        self.assertIsNotNone(listener.wait(self.P + "/status", "offline", after=at), bridge.text())
        publish(broker.port, self.P + "/01/set", "1")
        error = json.loads(listener.wait(self.P + "/error", after=at)[1])
        self.assertEqual(error["code"], "no_daemon")
        at = listener.mark()
        board.start()
        self.assertIsNotNone(listener.wait(self.P + "/status", "online", after=at, seconds=10), bridge.text())
        self.assertIsNotNone(listener.wait(self.P + "/01", "0", after=at))

    def test_username_and_password(self):
        passwords = os.path.join(self.folder, "passwords")
        subprocess.run(["mosquitto_passwd", "-b", "-c", passwords, "bridge", "s3cret"], check=True, timeout=10)
        os.chmod(passwords, 0o600)
        broker = self.broker("allow_anonymous false\npassword_file %s\n" % passwords)
        board = self.board()
        secret = os.path.join(self.folder, "secret")
        with open(secret, "w") as f:
            f.write("s3cret\n")
        os.chmod(secret, 0o644)  # readable by every user: warned of
        wrong = os.path.join(self.folder, "wrong")
        with open(wrong, "w") as f:
            f.write("guess\n")
        os.chmod(wrong, 0o640)
        watcher = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-u", "bridge",
                                    "-P", "s3cret", "-t", "zr4dido/+/status", "-v", "-W", "8"],
                                   stdout=subprocess.PIPE, text=True)
        refused = self.bridge(board, broker, "b9", "username = bridge\npassword_file = %s\n" % wrong)
        accepted = self.bridge(board, broker, "b1", "username = bridge\npassword_file = %s\n" % secret)
        self.assertTrue(wait_for(lambda: "not authorised" in refused.text().lower(), 5), refused.text())
        out = watcher.communicate(timeout=15)[0]
        self.assertIn("zr4dido/b1/status online", out.splitlines())
        self.assertNotIn("zr4dido/b9/status online", out.splitlines())
        self.assertIn("password_file %s can be read by every user (mode 0644)" % secret, accepted.text())
        self.assertNotIn("can be read by every user", refused.text())

    def test_tls_broker(self):
        f = self.folder

        def openssl(*args):
            subprocess.run(["openssl"] + list(args), check=True, timeout=30, capture_output=True)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=zr4 test CA",
                "-keyout", f + "/ca.key", "-out", f + "/ca.crt")

        def signed(name, common_name, alt_names):
            """NAME.key and NAME.crt for those names, signed by the test CA."""
            openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + common_name, "-keyout",
                    "%s/%s.key" % (f, name), "-out", "%s/%s.csr" % (f, name))
            with open("%s/%s.ext" % (f, name), "w") as ext:
                ext.write("subjectAltName = %s\n" % alt_names)
            openssl("x509", "-req", "-in", "%s/%s.csr" % (f, name), "-CA", f + "/ca.crt", "-CAkey", f + "/ca.key",
                    "-CAcreateserial", "-days", "2", "-extfile", "%s/%s.ext" % (f, name), "-out",
                    "%s/%s.crt" % (f, name))
        signed("server", "localhost", "DNS:localhost, IP:127.0.0.1")
        # Another CA, which did not sign the broker's certificate.
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=other CA",
                "-keyout", f + "/other.key", "-out", f + "/other.crt")
        # A certificate of the right CA for another name, on a second listener.
        signed("elsewhere", "elsewhere", "DNS:elsewhere.example")
        elsewhere = free_port()
        broker = self.broker("allow_anonymous true\ncafile %s/ca.crt\ncertfile %s/server.crt\nkeyfile %s/server.key\n"
                             "listener %d 127.0.0.1\ncafile %s/ca.crt\ncertfile %s/elsewhere.crt\n"
                             "keyfile %s/elsewhere.key\n" % (f, f, f, elsewhere, f, f, f))
        board = self.board()
        listener = self.listener(broker, "#", ca_certs=f + "/ca.crt")
        # Each refusal names its cause, not only "A TLS error occurred."
        refused = [
            (self.bridge(board, broker, "b9", "tls_ca = %s/other.crt\n" % f),
             r"TLS failed: the broker's certificate is not trusted: [^;]+ "
             r"\(certificate CN = localhost, issued by CN = zr4 test CA\)"),
            (self.bridge(board, broker, "b8", "tls_ca = %s/ca.crt\n" % f, port=elsewhere),
             r"TLS failed: the broker's certificate is not for 127\.0\.0\.1 \(it is for DNS:elsewhere\.example\)"),
        ]
        bridge = self.bridge(board, broker, "b1", "tls_ca = %s/ca.crt\n" % f)
        self.online(listener, bridge)
        at = listener.mark()
        publish(broker.port, self.P + "/01/set", "1", "--cafile", f + "/ca.crt")
        self.assertIsNotNone(listener.wait(self.P + "/01", "1", after=at), bridge.text())
        for bad, cause in refused:
            self.assertTrue(wait_for(lambda: re.search(cause, bad.text())), bad.text())
            self.assertNotIn("A TLS error occurred", bad.text())
            self.assertTrue(bad.alive())
        for name in ("b9", "b8"):
            self.assertIsNone(listener.wait("zr4dido/%s/status" % name, "online", seconds=0))

    def test_two_boards_on_one_broker(self):
        broker = self.broker()
        one, two = self.board("one"), self.board("two")
        listener = self.listener(broker)
        b1 = self.bridge(one, broker, "b1")
        b2 = self.bridge(two, broker, "b2")
        self.online(listener, b1, "zr4dido/b1")
        self.online(listener, b2, "zr4dido/b2")
        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "zr4dido/+/11",
                                "-v", "-C", "2", "-W", "5"], stdout=subprocess.PIPE, text=True)
        out = sub.communicate(timeout=10)[0]
        self.assertEqual(sorted(out.splitlines()), ["zr4dido/b1/11 0", "zr4dido/b2/11 0"])
        at = listener.mark()
        publish(broker.port, "zr4dido/b2/01/set", "1")
        self.assertIsNotNone(listener.wait("zr4dido/b2/01", "1", after=at))
        self.assertEqual(two.get("01"), ("Output", 1))
        self.assertEqual(one.get("01"), ("Output", 0))
        self.assertEqual([m for m in listener.all("zr4dido/b1/01")[at:]], [])
        # Inputs likewise: only its own board's topic moves.
        one.vboard("--pin", "11=1")
        self.assertIsNotNone(listener.wait("zr4dido/b1/11", "1", after=at))
        self.assertIsNone(listener.wait("zr4dido/b2/11", "1", after=at, seconds=0.3))

    def test_two_bridges_with_one_client_id_back_off(self):
        # mosquitto 2.0 closes the session it hands to the newcomer without a
        # reason: without a longer wait the two would throw each other off
        # about every second, for good.
        broker = self.broker()
        board = self.board()
        listener = self.listener(broker)
        bridges = [self.bridge(board, broker, "b1", "client_id = shared\n")]
        self.online(listener, bridges[0], "zr4dido/b1")
        bridges.append(self.bridge(board, broker, "b2", "client_id = shared\n"))
        self.online(listener, bridges[1], "zr4dido/b2")
        why = ("another client with the client id shared is likely taking the session over (two bridges with one "
               "client_id throw each other off the broker); trying again in 60 s")
        self.assertTrue(wait_for(lambda: any(why in b.text() for b in bridges), 20),
                        "\n".join(b.text() for b in bridges))
        waiting = [b for b in bridges if why in b.text()]
        self.assertEqual(len(waiting), 1, "\n".join(b.text() for b in bridges))
        staying = bridges[1 - bridges.index(waiting[0])]
        connects = [b.text().count("connected to the broker") for b in bridges]
        time.sleep(5)  # they would have thrown each other off several times by now
        self.assertEqual([b.text().count("connected to the broker") for b in bridges], connects,
                         "\n".join(b.text() for b in bridges))
        self.assertNotIn(why, staying.text())
        name = "b1" if staying is bridges[0] else "b2"
        at = listener.mark()
        publish(broker.port, "zr4dido/%s/01/set" % name, "1")
        self.assertIsNotNone(listener.wait("zr4dido/%s/01" % name, "1", after=at), staying.text())

    def test_a_disconnect_with_a_reason_is_named(self):
        # A broker that says why it ends the connection (MQTT 5 DISCONNECT):
        # "session taken over" (0x8E) waits a minute, another reason the usual second.
        cases = [(0x8E, "the broker gave the session to another client with the client id shared (two bridges "
                        "with one client_id throw each other off the broker); trying again in 60 s", False),
                 (0x8B, "the broker ended the connection: Server shutting down; trying again in 1 s", True)]
        for reason, why, back_soon in cases:
            fake = Fake_Broker(self)
            bridge = self.bridge(fake.no_daemon, fake, "b%d" % reason, "client_id = shared\n")
            connection = fake.accept()
            with connection:
                fake.read_connect(connection)
                connection.sendall(b"\x20\x03\x00\x00\x00")  # CONNACK: accepted, no properties
                self.assertTrue(wait_for(lambda: "connected to the broker" in bridge.text()), bridge.text())
                connection.sendall(b"\xe0\x02" + bytes([reason]) + b"\x00")  # DISCONNECT, no properties
                self.assertTrue(wait_for(lambda: why in bridge.text(), 10), bridge.text())
            fake.server.settimeout(5 if back_soon else 3)
            try:
                fake.accept().close()
                came_back = True
            except socket.timeout:
                came_back = False
            self.assertEqual(came_back, back_soon, bridge.text())
            bridge.stop()

    def test_speaks_mqtt5_and_names_a_broker_that_does_not(self):
        # A broker of MQTT 3.1.1 only answers a newer version as that protocol
        # has it: a CONNACK "unacceptable protocol version", and the end.
        fake = Fake_Broker(self)
        bridge = self.bridge(fake.no_daemon, fake)
        connection = fake.accept()
        with connection:
            self.assertEqual(fake.read_connect(connection), 5, "not MQTT 5")
            connection.sendall(b"\x20\x02\x00\x01")
            self.assertTrue(wait_for(lambda: "the broker refused the connection: it does not speak MQTT 5, "
                                             "which the bridge needs" in bridge.text(), 10), bridge.text())

    def test_read_only_takes_no_command_and_reload_turns_commands_on(self):
        broker, board, bridge, listener = self.started(extra="read_only = yes\ndiscovery = off\n")
        publish(broker.port, self.P + "/01/set", "1")
        time.sleep(0.5)
        self.assertEqual(board.get("01"), ("Output", 0))
        self.assertEqual(listener.all("homeassistant/switch/zr4dido_b1/01/config"), [])
        with open(bridge.config) as f:
            text = f.read()
        text = text.replace("read_only = yes", "read_only = no").replace(
            "discovery = off", "discovery = on")
        with open(bridge.config, "w") as f:
            f.write(text)
        bridge.send(signal.SIGHUP)
        self.assertIsNotNone(listener.wait("homeassistant/switch/zr4dido_b1/01/config", seconds=5), bridge.text())
        at = listener.mark()
        publish(broker.port, self.P + "/01/set", "1")
        self.assertIsNotNone(listener.wait(self.P + "/01", "1", after=at), bridge.text())
        # A bad configuration on reload changes nothing.
        with open(bridge.config, "a") as f:
            f.write("qos = 5\n")
        bridge.send(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "the configuration in use stays" in bridge.text()), bridge.text())
        at = listener.mark()
        publish(broker.port, self.P + "/01/set", "0")
        self.assertIsNotNone(listener.wait(self.P + "/01", "0", after=at))

    def test_discovery_payloads_as_home_assistant_reads_them(self):
        broker = self.broker()
        board = self.board(classes={"01": "outlet", "11": "door"})
        panel = "http://127.0.0.1:8080/"
        bridge = self.bridge(board, broker, extra="panel_url = %s\n" % panel)
        listener = self.listener(broker)
        self.online(listener, bridge)
        version = subprocess.run([ARGS.bridge, "--version"], capture_output=True, text=True,
                                 timeout=10).stdout.split()[-1]

        def configs():
            """The retained discovery configurations, by mosquitto_sub: {pin: (component, payload)}."""
            r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-v", "-C", "8",
                                "-W", "10", "-t", "homeassistant/+/zr4dido_b1/+/config"],
                               capture_output=True, text=True, timeout=20)
            self.assertEqual(r.returncode, 0, r.stderr)
            found = {}
            for line in r.stdout.splitlines():
                topic, payload = line.split(" ", 1)
                found[topic.split("/")[3]] = (topic.split("/")[1], json.loads(payload))
            self.assertEqual(sorted(found), PINS)
            return found

        found = configs()
        for pin, (component, config) in found.items():
            self.assertEqual(config["origin"], {"name": "zr4-dido-mqtt", "sw_version": version})
            self.assertEqual(config["device"]["configuration_url"], panel)
            self.assertEqual(config["default_entity_id"], "%s.zr4dido_b1_%s" % (component, pin))
            self.assertNotIn("object_id", config)
        self.assertEqual(found["11"][0], "binary_sensor")
        self.assertEqual(found["11"][1]["device_class"], "door")
        self.assertEqual(found["01"][0], "switch")
        self.assertEqual(found["01"][1]["device_class"], "outlet")
        for pin in ("02", "12"):
            self.assertNotIn("device_class", found[pin][1])
        # Without panel_url after a reload: no configuration_url.
        at = listener.mark()
        bridge.write_config(board, broker.port, "b1", "")
        bridge.send(signal.SIGHUP)
        # Pin 14 (an output) is the last one published.
        self.assertIsNotNone(listener.wait("homeassistant/switch/zr4dido_b1/14/config", after=at), bridge.text())
        found = configs()
        self.assertFalse([pin for pin, (_, config) in found.items() if "configuration_url" in config["device"]])
        self.assertEqual(found["11"][1]["device_class"], "door")

    def test_check_config(self):
        good = os.path.join(self.folder, "good.conf")
        with open(good, "w") as f:
            f.write("[mqtt]\nbroker = 127.0.0.1:1\nboard = x\n")
        r = subprocess.run([ARGS.bridge, "--check-config", "--config", good], capture_output=True, text=True,
                           timeout=10)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "configuration OK: %s\n" % good, ""))
        with open(good, "a") as f:
            f.write("qos = 2\n")
        r = subprocess.run([ARGS.bridge, "--check-config", "--config", good], capture_output=True, text=True,
                           timeout=10)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, "", good + ":4: qos: not a whole number from 0 to 1: '2'\n"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--bridge", "--daemon", "--vboard", "--dido"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
