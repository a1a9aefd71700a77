#!/usr/bin/python3
"""zr4-dido-web over HTTP with curl: every status code of the API, the
Origin rule, the Host rule (DNS rebinding), the body limit, duplicate keys,
authentication, TLS, read-only mode, the event stream and its limits, slow
clients, the daemon going away, /metrics through promtool, and the
configuration's rules.

    http_test.py --web PATH --daemon PATH --vboard PATH --tool PATH [unittest arguments]
"""
import datetime
import http.client
import json
import os
import select
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import web_harness as h


def curl(url, *args, data=None):
    """(status, headers as a lower-cased dict, body) of one request."""
    with tempfile.NamedTemporaryFile() as head, tempfile.NamedTemporaryFile() as body:
        command = ["curl", "-sS", "--max-time", "10", "-o", body.name, "-D", head.name, "-w", "%{http_code}"]
        if data is not None:
            command += ["--data-binary", "@-"]
        out = subprocess.run(command + list(args) + [url], input=data, capture_output=True, timeout=20)
        headers = {}
        for line in read(head.name).decode("latin-1").splitlines()[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        return int(out.stdout or b"0"), headers, read(body.name).decode(errors="replace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def post(web, pin, body, *args):
    data = body if isinstance(body, (bytes, str)) else json.dumps(body)
    if isinstance(data, str):
        data = data.encode()
    return curl(web.url + "api/pins/" + pin, "-H", "Content-Type: application/json", *args, data=data)


def pins(web):
    status, _, body = curl(web.url + "api/pins")
    assert status == 200, (status, body)
    return {p["pin"]: p for p in json.loads(body)["pins"]}


class Web_Case(h.Servers_Case):
    """A board and its daemon, and a zr4-dido-web on them, for the whole class."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.web = h.Web(cls.folder, cls.board)
        cls.web.wait_connected()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        super().tearDownClass()


class Api_Test(Web_Case):
    def test_status_codes(self):
        # (method, path, curl arguments, body, status, text the body holds)
        json_type = ["-H", "Content-Type: application/json"]
        cases = [
            ("GET", "/", [], None, 200, "<title>ZR4 board</title>"),
            ("GET", "/panel.js", [], None, 200, "EventSource"),
            ("GET", "/api/pins", [], None, 200, '"name":"door"'),
            ("POST", "/api/pins/01", json_type, b'{"level":1}', 200, '"level":1'),
            ("POST", "/api/pins/1", json_type, b'{"level":1}', 404, "no pin"),
            ("POST", "/api/pins/05", json_type, b'{"level":1}', 404, "no pin"),
            ("POST", "/api/pins/lamp", json_type, b'{"level":1}', 404, "no pin"),
            ("GET", "/nothing", [], None, 404, "no such page"),
            ("POST", "/api/pins/01", json_type, b"level=1", 400, "not JSON"),
            ("POST", "/api/pins/01", json_type, b"[1]", 400, "object"),
            ("POST", "/api/pins/01", json_type, b'{"level":2}', 400, "level is 0 or 1"),
            ("POST", "/api/pins/01", json_type, b'{"level":"1"}', 400, "level is 0 or 1"),
            ("POST", "/api/pins/01", json_type, b'{"colour":"red"}', 400, "unknown field"),
            ("POST", "/api/pins/01", json_type, b'{}', 400, "expected"),
            ("POST", "/api/pins/01", json_type, b'{"direction":"sideways"}', 400, "direction"),
            ("POST", "/api/pins/11", json_type, b'{"direction":"in","level":1}', 400, "only"),
            ("POST", "/api/pins/01", json_type, b'{"pulse_ms":0,"level":1}', 400, "pulse_ms"),
            ("POST", "/api/pins/01", json_type, b'{"pulse_ms":500}', 400, "level"),
            ("POST", "/api/pins/11", json_type, b'{"level":1}', 409, "not an output"),
            ("POST", "/api/pins/01", json_type, b'{"latched":false}', 409, "only inputs latch"),
            ("POST", "/api/pins/11", json_type, b'{"latched":true}', 400, "latched is false"),
            ("POST", "/api/pins/11", json_type, b'{"pulses":-1}', 400, "pulses is a whole number"),
            ("POST", "/api/pins/11", json_type, b'{"pulses":1,"level":1}', 400, "alone"),
            ("GET", "/api/pins/01", [], None, 405, "not served"),
            ("DELETE", "/api/pins", [], None, 405, "not served"),
            ("POST", "/metrics", json_type, b"{}", 405, "not served"),
            ("PUT", "/", [], None, 405, "not served"),
            ("POST", "/api/pins/01", ["-H", "Content-Type: text/plain"], b'{"level":1}', 415, "application/json"),
            ("POST", "/api/pins/01", [], b'{"level":1}', 415, "application/json"),  # curl: form type
            ("POST", "/api/pins/01", json_type, b" " * 4097 + b"{}", 413, "4096"),
        ]
        for method, path, args, body, status, text in cases:
            with self.subTest(method=method, path=path, body=body):
                got, headers, answer = curl(self.web.origin + path, "-X", method, *args, data=body)
                self.assertEqual(got, status, answer)
                self.assertIn(text, answer)
                self.assertEqual(headers.get("cache-control"), "no-store")
                if status == 405:
                    self.assertIn("allow", headers)
        post(self.web, "01", {"level": 0})

    def test_writes_reach_the_board(self):
        for level in (1, 0, 1, 0):
            status, _, body = post(self.web, "02", {"level": level})
            self.assertEqual(status, 200, body)
            answer = json.loads(body)
            expected = {"pin": 2, "name": "fan", "direction": "out", "level": level, "edges": answer["edges"]}
            # A daemon that counts pulses gives them on every pin, an output's
            # too (their values: Meter_Test).
            if "pulses" in self.board.ask({"cmd": "get", "pins": [2]})["pins"][0]:
                expected["pulses"] = answer["pulses"]
            self.assertEqual(answer, expected)
            self.assertEqual(self.board.level("02"), level)
        # Directions: 03 becomes an input, then an output driving high.
        status, _, body = post(self.web, "03", {"direction": "in"})
        self.assertEqual((status, json.loads(body)["direction"]), (200, "in"))
        self.assertEqual(pins(self.web)[3]["direction"], "in")
        status, _, body = post(self.web, "03", {"direction": "out", "level": 1})
        self.assertEqual((status, json.loads(body)["direction"], json.loads(body)["level"]), (200, "out", 1))
        self.assertEqual(self.board.level("03"), 1)
        post(self.web, "03", {"level": 0})

    def test_pulse(self):
        self.assertEqual(post(self.web, "04", {"level": 0})[0], 200)
        status, _, body = post(self.web, "04", {"pulse_ms": 600, "level": 1})
        started = time.monotonic()
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["level"], 1)
        self.assertEqual(self.board.level("04"), 1)
        h.wait_for(lambda: self.board.level("04") == 0, 5, "the pulse to end")
        self.assertGreater(time.monotonic() - started, 0.5)
        self.assertEqual(post(self.web, "11", {"pulse_ms": 600, "level": 1})[0], 409)

    def test_inputs_and_edges_show(self):
        before = pins(self.web)[12]
        self.board.set_input("12", 1 - before["level"])
        h.wait_for(lambda: pins(self.web)[12]["level"] == 1 - before["level"], 5, "input 12 to change")
        self.board.set_input("12", before["level"])
        h.wait_for(lambda: pins(self.web)[12]["edges"] == before["edges"] + 2, 5, "two edges on 12")

    def test_origin_rule(self):
        own = self.web.origin
        for origin, status in [(own, 200), ("http://evil.example", 403), ("null", 403),
                               (own.replace("http:", "https:"), 403), (own + ".evil.example", 403),
                               ("http://localhost:%d" % self.web.port, 403), (None, 200)]:
            with self.subTest(origin=origin):
                post(self.web, "04", {"level": 0})
                args = ["-H", "Origin: " + origin] if origin else []
                got, headers, body = post(self.web, "04", {"level": 1}, *args)
                self.assertEqual(got, status, body)
                self.assertEqual(self.board.level("04"), 1 if status == 200 else 0)
                self.assertFalse([k for k in headers if k.startswith("access-control-")])
        post(self.web, "04", {"level": 0})
        # A CORS preflight is not granted.
        got, headers, _ = curl(self.web.url + "api/pins/04", "-X", "OPTIONS", "-H", "Origin: http://evil.example",
                               "-H", "Access-Control-Request-Method: POST")
        self.assertEqual(got, 405)
        self.assertFalse([k for k in headers if k.startswith("access-control-")])

    def test_body_limit(self):
        fits = b'{"level":0}'.ljust(4096)
        self.assertEqual(post(self.web, "01", fits)[0], 200)
        for body, args in [(fits + b" ", []), (b" " * 100000, []),
                           (fits + b" ", ["-H", "Transfer-Encoding: chunked"]),
                           (b" " * 100000, ["-H", "Transfer-Encoding: chunked"])]:
            with self.subTest(size=len(body), args=args):
                status, _, answer = post(self.web, "01", body, *args)
                self.assertEqual(status, 413, answer)

    def test_duplicate_keys_are_refused(self):
        # Each body would do something if the last key won.
        for body in [b'{"level":0,"level":1}', b'{"level":1,"level":1}',
                     b'{"direction":"out","level":1,"direction":"in"}', b'{"pulse_ms":900,"level":1,"pulse_ms":1}']:
            with self.subTest(body=body):
                self.assertEqual(post(self.web, "01", {"direction": "out", "level": 0})[0], 200)
                status, _, answer = post(self.web, "01", body)
                self.assertEqual(status, 400, answer)
                self.assertIn("given twice", answer)
                self.assertEqual((pins(self.web)[1]["direction"], self.board.level("01")), ("out", 0))

    def test_metrics_pass_promtool(self):
        status, headers, text = curl(self.web.url + "metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/plain; version=0.0.4"))
        check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                               timeout=30)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        for line in ["zr4dido_up 1", 'zr4dido_pin_level{pin="11",name="door"} ',
                     'zr4dido_pin_edges_total{pin="01",name="lamp"} ', 'zr4dido_pin_direction{pin="11",name="door"} 1',
                     'zr4dido_pin_direction{pin="01",name="lamp"} 0', 'zr4dido_pin_direction{pin="13",name=""} ',
                     "zr4dido_poll_period_seconds 0.01", "zr4dido_polls_total ", "zr4dido_poll_failures_total 0",
                     "zr4dido_poll_last_duration_seconds ", "zr4dido_lease_trips_total 0", "zr4dido_modbus_enabled 0",
                     'zr4dido_modbus_exceptions_total{code="0B"} 0', "zr4dido_modbus_watchdog_trips_total 0",
                     "zr4dido_web_requests_total ", 'zr4dido_pin_frequency_hertz{pin="11",name="door"} ',
                     'zr4dido_pin_frequency_hertz{pin="01",name="lamp"} 0', 'zr4dido_pin_latched{pin="12",name="button"} ',
                     'zr4dido_pin_latched{pin="01",name="lamp"} 0']:
            self.assertIn("\n" + line, text)

    def test_metrics_follow_the_pins(self):
        def sample(text, name):
            line = next(l for l in text.splitlines() if l.startswith(name))
            return float(line.split()[-1])
        door = 'zr4dido_pin_level{pin="11",name="door"}'
        edges = 'zr4dido_pin_edges_total{pin="11",name="door"}'
        before = curl(self.web.url + "metrics")[2]
        self.board.set_input("11", 1 - int(sample(before, door)))
        h.wait_for(lambda: sample(curl(self.web.url + "metrics")[2], edges) == sample(before, edges) + 1, 5,
                   "the edge in /metrics")
        self.assertEqual(sample(curl(self.web.url + "metrics")[2], door), 1 - sample(before, door))

    def test_a_direction_change_keeps_the_series_of_the_pin(self):
        # Pin 14 made an output and an input again: its edge counter stays
        # one series (rate() holds across the change); the direction has a
        # series of its own.
        def series(text):
            return {l.rsplit(" ", 1)[0]: float(l.rsplit(" ", 1)[1]) for l in text.splitlines()
                    if l.startswith("zr4dido_pin_") and 'pin="14"' in l}
        before = series(curl(self.web.url + "metrics")[2])
        self.assertEqual(before['zr4dido_pin_direction{pin="14",name=""}'], 1)
        self.addCleanup(post, self.web, "14", {"direction": "in"})
        self.assertEqual(post(self.web, "14", {"direction": "out", "level": 1})[0], 200)
        output = series(curl(self.web.url + "metrics")[2])
        self.assertEqual(output['zr4dido_pin_direction{pin="14",name=""}'], 0)
        self.assertEqual(post(self.web, "14", {"direction": "in"})[0], 200)
        after = series(curl(self.web.url + "metrics")[2])
        self.assertEqual(sorted(before), sorted(output))
        self.assertEqual(sorted(before), sorted(after))
        self.assertEqual(after['zr4dido_pin_direction{pin="14",name=""}'], 1)
        self.assertGreaterEqual(after['zr4dido_pin_edges_total{pin="14",name=""}'],
                                before['zr4dido_pin_edges_total{pin="14",name=""}'])

    def test_event_stream(self):
        out = tempfile.NamedTemporaryFile()
        self.addCleanup(out.close)
        reader = subprocess.Popen(["curl", "-s", "-N", "--max-time", "4", self.web.url + "api/events"], stdout=out)
        h.wait_for(lambda: b"event: state" in read(out.name), 5, "the state event")
        level = pins(self.web)[11]["level"]
        self.board.set_input("11", 1 - level)
        h.wait_for(lambda: b'"pin":11' in read(out.name).split(b"event: edge")[-1], 5, "the edge")
        reader.wait(timeout=10)
        text = read(out.name).decode()
        self.assertTrue(text.startswith("retry: "))
        edge = json.loads(text.split("event: edge\ndata: ")[1].split("\n")[0])
        self.assertEqual((edge["pin"], edge["name"], edge["level"]), (11, "door", 1 - level))
        self.assertEqual(edge["edge"], "rising" if level == 0 else "falling")
        for field in ("count", "sec", "nsec", "frequency_hz", "high_ms", "low_ms", "latched"):
            self.assertIn(field, edge)
        # The time as on every face: RFC 3339, UTC, nanoseconds; the same
        # instant as sec and nsec.
        self.assertRegex(edge["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$")
        stamp = datetime.datetime.fromisoformat(edge["time"][:19] + "+00:00")
        self.assertEqual((int(stamp.timestamp()), int(edge["time"][20:29])), (edge["sec"], edge["nsec"]))
        state = json.loads(text.split("event: state\ndata: ")[1].split("\n")[0])
        self.assertEqual([p["pin"] for p in state["pins"]], [1, 2, 3, 4, 11, 12, 13, 14])


MEASURES = ("pulses", "frequency_hz", "high_ms", "low_ms", "latched")


def sample(text, series):
    """The value of one series of /metrics, None when it is not there."""
    for line in text.splitlines():
        if line.startswith(series + " "):
            return float(line.split()[-1])
    return None


def metrics(web):
    status, _, text = curl(web.url + "metrics")
    assert status == 200, (status, text)
    return text


class Meter_Test(Web_Case):
    """What the daemon measures on the inputs, through /api/pins, writes and
    /metrics, with a wave on vboard's wire."""

    def test_a_wave_shows_in_the_api_and_the_metrics(self):
        self.addCleanup(self.board.set_input, "11", 0)  # ends the wave
        self.board.wave("11=10::25")  # 25 ms high, 75 ms low
        frequency = 'zr4dido_pin_frequency_hertz{pin="11",name="door"}'
        # The daemon's own tests hold it to 1 %; here it only has to come
        # through, with bounds that allow for polls late on a loaded machine.
        h.wait_for(lambda: 5 <= pins(self.web)[11].get("frequency_hz", 0) <= 15, 10, "about 10 Hz in /api/pins")
        h.wait_for(lambda: 5 <= (sample(metrics(self.web), frequency) or 0) <= 15, 10, "about 10 Hz in /metrics")
        door = pins(self.web)[11]
        self.assertTrue(door["latched"])
        self.assertLess(0, door["high_ms"])
        self.assertLess(door["high_ms"], door["low_ms"])
        self.assertLessEqual(door["high_ms"] + door["low_ms"], 200)
        text = metrics(self.web)
        check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                               timeout=30)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        self.assertEqual(sample(text, 'zr4dido_pin_latched{pin="11",name="door"}'), 1)
        # An output is not measured: nothing in the API, 0 in /metrics.
        self.assertFalse({"frequency_hz", "high_ms", "low_ms", "latched"} & set(pins(self.web)[1]))
        self.assertEqual(sample(text, 'zr4dido_pin_frequency_hertz{pin="01",name="lamp"}'), 0)
        self.assertEqual(sample(text, 'zr4dido_pin_latched{pin="01",name="lamp"}'), 0)
        # Each measure is in the API exactly when the daemon gives it (a
        # daemon without a pulse counter gives no pulses: none, not 0), and
        # the pulse counter's series likewise.
        daemon = {p["pin"]: p for p in self.board.ask({"cmd": "status"})["pins"]}
        api = pins(self.web)
        text = metrics(self.web)
        for pin, state in daemon.items():
            with self.subTest(pin=pin):
                self.assertEqual([m for m in MEASURES if m in api[pin]], [m for m in MEASURES if m in state])
                series = 'zr4dido_pin_pulses_total{pin="%02d",name="%s"}' % (pin, state["name"] or "")
                self.assertEqual(sample(text, series) is not None, "pulses" in state, text)

    def test_a_latch_is_cleared(self):
        self.board.set_input("12", 0)
        h.wait_for(lambda: pins(self.web)[12]["level"] == 0, 5, "input 12 low")
        self.assertEqual(post(self.web, "12", {"latched": False})[0], 200)
        self.assertFalse(pins(self.web)[12]["latched"])
        # A pulse that has come and gone by the time anyone looks.
        self.board.set_input("12", 1)
        h.wait_for(lambda: pins(self.web)[12]["level"] == 1, 5, "input 12 high")
        self.board.set_input("12", 0)
        h.wait_for(lambda: pins(self.web)[12]["level"] == 0, 5, "input 12 low again")
        latched = 'zr4dido_pin_latched{pin="12",name="button"}'
        self.assertTrue(pins(self.web)[12]["latched"])
        self.assertEqual(sample(metrics(self.web), latched), 1)
        status, _, body = post(self.web, "12", {"latched": False})
        self.assertEqual(status, 200, body)
        self.assertEqual((json.loads(body)["pin"], json.loads(body)["latched"]), (12, False))
        self.assertFalse(pins(self.web)[12]["latched"])
        self.assertEqual(sample(metrics(self.web), latched), 0)

    def test_preset(self):
        status, _, body = post(self.web, "12", {"pulses": 5})
        if status == 400 and "unknown cmd" in body:
            self.skipTest("this zr4-didod counts no pulses yet: preset answered %s" % body.strip())
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["pulses"], 5)
        self.assertEqual(pins(self.web)[12]["pulses"], 5)
        self.assertEqual(sample(metrics(self.web), 'zr4dido_pin_pulses_total{pin="12",name="button"}'), 5)
        status, _, body = post(self.web, "01", {"pulses": 4294967295})
        self.assertEqual((status, json.loads(body)["pulses"]), (200, 4294967295), body)
        status, _, body = post(self.web, "01", {"pulses": 0})
        self.assertEqual((status, json.loads(body)["pulses"]), (200, 0), body)


def stop(process):
    process.kill()
    process.wait()


def sse_socket(web):
    """A raw client of /api/events that reads nothing after the headers."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(5)
    s.connect(("127.0.0.1", web.port))
    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % web.port)
    head = s.recv(4096)
    return s, head


def with_host(host, *args):
    """curl arguments for a request that names `host` in Host and Origin, as
    a page of that name does."""
    return ["-H", "Host: " + host, "-H", "Origin: http://" + host] + list(args)


class Host_Test(h.Servers_Case):
    """DNS rebinding: a page of another site whose name now leads to this
    server sends its own name as Host (and Origin)."""

    def test_foreign_names_are_refused_on_every_path(self):
        users = os.path.join(self.folder, "host-users")
        with open(users, "w") as f:
            f.write("anna:%s\n" % h.crypt_hash("s3cret"))
        for keys, credentials in [({}, []), ({"users_file": users}, []), ({"users_file": users}, ["-u", "anna:s3cret"])]:
            web = self.start_web(keys)
            evil = "evil.example:%d" % web.port
            good = ["-u", "anna:s3cret"] if keys else []
            with self.subTest(keys=keys, credentials=credentials):
                self.assertEqual(post(web, "01", {"level": 0}, *good)[0], 200)
                status, headers, body = post(web, "01", {"level": 1}, *with_host(evil, *credentials))
                self.assertEqual(status, 421, body)  # not 401: before anything else
                self.assertIn("does not answer to the name", body)
                self.assertEqual(headers.get("cache-control"), "no-store")
                self.assertEqual(self.board.level("01"), 0)
                for path in ("api/pins", "metrics", "api/events", "", "panel.js", "nothing", "api/pins/01"):
                    status, _, body = curl(web.url + path, "--max-time", "2", *with_host(evil, *credentials))
                    self.assertEqual(status, 421, path)
                    self.assertNotIn("zr4dido_", body)
                    self.assertNotIn('"pin"', body)
                # The server's own name still works.
                self.assertEqual(curl(web.url + "api/pins", *good)[0], 200)
            web.stop()

    def test_the_names_the_server_answers_to(self):
        web = self.start_web({"server_names": "board1.example Panel.Example:8443 192.0.2.7 [2001:DB8::7]:80"})
        port = web.port
        cases = [  # (Host, status)
            ("127.0.0.1:%d" % port, 200), ("localhost:%d" % port, 200), ("LocalHost:%d" % port, 200),
            ("[::1]:%d" % port, 200), ("[0:0::1]:%d" % port, 200), ("127.0.0.1", 421), ("localhost", 421),
            ("127.0.0.1:1", 421), ("127.0.0.2:%d" % port, 421), ("evil.example:%d" % port, 421),
            ("localhost.evil.example:%d" % port, 421), ("127.0.0.1.evil.example:%d" % port, 421),
            ("localhost.:%d" % port, 421), ("127.0.0.1:%d:%d" % (port, port), 421), ("[::1:%d" % port, 421),
            ("127.0.0.1:%d/" % port, 421), ("localhost:%d@evil.example" % port, 421),
            ("board1.example", 200), ("board1.example:%d" % port, 200), ("BOARD1.example:80", 200),
            ("board1.example.evil:%d" % port, 421), ("panel.example:8443", 200), ("panel.example", 421),
            ("panel.example:%d" % port, 421), ("192.0.2.7:%d" % port, 200), ("[2001:db8::7]:80", 200),
            ("[2001:db8::7]", 421),
        ]
        for host, status in cases:
            with self.subTest(host=host):
                got, _, body = curl(web.url + "api/pins", "-H", "Host: " + host)
                self.assertEqual(got, status, body)
        # Writes by a name of server_names, with the Origin rule as before.
        for origin, status in [("http://board1.example:%d" % port, 200), ("http://evil.example:%d" % port, 403)]:
            with self.subTest(origin=origin):
                post(web, "04", {"level": 0})
                got, _, body = post(web, "04", {"level": 1}, "-H", "Host: board1.example:%d" % port,
                                    "-H", "Origin: " + origin)
                self.assertEqual(got, status, body)
                self.assertEqual(self.board.level("04"), 1 if status == 200 else 0)
        post(web, "04", {"level": 0})

    def test_a_request_without_host(self):
        web = self.start_web()
        # HTTP/1.1 requires Host; HTTP/1.0 may leave it out, as no browser does.
        for args, status in [(["-H", "Host:"], 400), (["--http1.0", "-H", "Host:"], 200)]:
            with self.subTest(args=args):
                got, _, body = curl(web.url + "api/pins", *args)
                self.assertEqual(got, status, body)
        # Two Host headers (curl sends one): which is meant is not clear.
        for hosts in (["127.0.0.1:%d" % web.port, "evil.example"], ["evil.example", "127.0.0.1:%d" % web.port]):
            with self.subTest(hosts=hosts):
                connection = http.client.HTTPConnection("127.0.0.1", web.port, timeout=10)
                connection.putrequest("GET", "/api/pins", skip_host=True)
                for host in hosts:
                    connection.putheader("Host", host)
                connection.endheaders()
                response = connection.getresponse()
                self.assertEqual(response.status, 400, response.read())
                connection.close()


class Slow_Clients:
    """Raw connections, each sending the chunks of its script one a tick
    (`interval` seconds) and reading whatever comes, for at most `duration`
    seconds; closed[i] is when the server closed connection i (monotonic
    seconds; None while it is open)."""

    def __init__(self, port, scripts, interval, duration):
        self.scripts = scripts
        self.sockets = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in scripts]
        self.opened = time.monotonic()
        self.closed = [None] * len(scripts)
        self.replies = [b""] * len(scripts)
        for s in self.sockets:
            s.setblocking(False)
        self.thread = threading.Thread(target=self._run, args=(interval, duration), daemon=True)
        self.thread.start()

    def _run(self, interval, duration):
        end = self.opened + duration
        tick = 0
        while None in self.closed and time.monotonic() < end:
            for i, s in enumerate(self.sockets):
                if self.closed[i] is None and tick < len(self.scripts[i]):
                    try:
                        s.send(self.scripts[i][tick])
                    except BlockingIOError:
                        pass
                    except OSError:
                        self.closed[i] = time.monotonic()
            tick += 1
            next_tick = min(self.opened + tick * interval, end)
            while time.monotonic() < next_tick:
                waiting = [s for i, s in enumerate(self.sockets) if self.closed[i] is None]
                if not waiting:
                    break
                readable, _, _ = select.select(waiting, [], [], max(0.0, next_tick - time.monotonic()))
                for s in readable:
                    i = self.sockets.index(s)
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    self.replies[i] += data
                    if not data:
                        self.closed[i] = time.monotonic()

    def close(self):
        self.thread.join()
        for s in self.sockets:
            s.close()


class Limits_Test(h.Servers_Case):
    def test_event_client_limit(self):
        web = self.start_web({"max_event_clients": "2", "max_connections": "4"})
        clients = [sse_socket(web) for _ in range(2)]
        for s, _ in clients:
            self.addCleanup(s.close)
        for s, head in clients:
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        status, headers, body = curl(web.url + "api/events")
        self.assertEqual(status, 503, body)
        self.assertEqual(headers.get("retry-after"), "5")
        # Everything else is still served, up to the connection limit.
        self.assertEqual(curl(web.url + "api/pins")[0], 200)
        clients[0][0].close()
        h.wait_for(lambda: "\nzr4dido_web_event_clients 1\n" in curl(web.url + "metrics")[2], 5,
                   "the closed client to be gone")
        again, head = sse_socket(web)
        self.addCleanup(again.close)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)

    def test_slow_client_is_dropped_and_holds_up_nobody(self):
        web = self.start_web()
        stuck, head = sse_socket(web)
        self.addCleanup(stuck.close)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        out = tempfile.NamedTemporaryFile()
        self.addCleanup(out.close)
        follower = subprocess.Popen(["curl", "-sS", "-N", "--max-time", "60", web.url + "api/events"], stdout=out)
        self.addCleanup(stop, follower)
        h.wait_for(lambda: b"event: state" in read(out.name), 5, "the follower's state event")
        # Each write sends every client a state event of some 500 bytes: a
        # few hundred fill what the server keeps for the stuck client.
        dropped = 'zr4dido_web_event_clients_dropped_total 1'
        writes = 0
        connection = http.client.HTTPConnection("127.0.0.1", web.port, timeout=10)
        while dropped not in curl(web.url + "metrics")[2]:
            for _ in range(50):
                connection.request("POST", "/api/pins/02", json.dumps({"level": writes % 2}),
                                   {"Content-Type": "application/json"})
                response = connection.getresponse()
                response.read()
                self.assertEqual(response.status, 200)
                writes += 1
            self.assertLess(writes, 3000, "the stuck client was never dropped")
        connection.close()
        # The follower saw every one of them meanwhile.
        h.wait_for(lambda: read(out.name).count(b"event: state") >= writes + 1, 10,
                   "the follower to get all %d state events" % writes)
        self.assertIn("\nzr4dido_web_event_clients 1\n", curl(web.url + "metrics")[2])


    def test_requests_have_a_time_limit(self):
        web = self.start_web({"request_timeout_s": "2"})
        host = b"Host: 127.0.0.1:%d\r\n" % web.port
        body = b'{"level":1}'
        post_head = (b"POST /api/pins/01 HTTP/1.1\r\n" + host +
                     b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body))
        self.assertEqual(post(web, "01", {"level": 0})[0], 200)
        # (what the client does, its chunks at one every 0.5 s); none ever
        # ends a request but the last, which then sends nothing more.
        cases = [
            ("sends nothing", []),
            ("a header line every 0.5 s", [b"GET /api/pins HTTP/1.1\r\n", host] + [b"X-Slow: %d\r\n" % i for i in range(30)]),
            ("the request line a byte every 0.5 s", [bytes([c]) for c in b"GET /api/pins HTTP/1.1\r\n"]),
            ("the body a byte every 0.5 s", [post_head] + [bytes([c]) for c in body]),
            ("idle after a response", [b"GET /api/pins HTTP/1.1\r\n" + host + b"\r\n"]),
        ]
        clients = Slow_Clients(web.port, [script for _, script in cases], 0.5, 12)
        self.addCleanup(clients.close)
        clients.thread.join()
        for i, (what, _) in enumerate(cases):
            with self.subTest(client=what):
                self.assertIsNotNone(clients.closed[i], "not closed by the server within 12 s")
                # Not before its time (2 s from the opening or the response).
                self.assertGreater(clients.closed[i] - clients.opened, 1.5)
        self.assertIn(b"HTTP/1.1 200", clients.replies[-1])
        self.assertEqual(self.board.level("01"), 0)  # the body never arrived in full
        self.assertEqual(curl(web.url + "api/pins")[0], 200)

    def test_slow_requests_keep_nobody_out(self):
        # 80 connections that send a header line a second and never end
        # their request: more than all the 64 slots. With the default time
        # limit they are all closed after 5 s; with a long one the slots
        # they hold still go to new connections, oldest request first.
        script = [b"GET /api/pins HTTP/1.1\r\n"] + [b"X-Slow-%d: 1\r\n" % i for i in range(30)]
        for keys in ({}, {"request_timeout_s": "60"}):
            with self.subTest(keys=keys):
                web = self.start_web(keys)
                clients = Slow_Clients(web.port, [script] * 80, 1.0, 30 if not keys else 5)
                self.addCleanup(clients.close)
                time.sleep(1.5)
                started = time.monotonic()
                status, _, body = curl(web.url + "api/pins", "--max-time", "15")
                waited = time.monotonic() - started
                self.assertEqual(status, 200, body)
                self.assertLess(waited, 10, "a normal request waited %.1f s" % waited)
                clients.thread.join()
                if not keys:
                    self.assertEqual([i for i, t in enumerate(clients.closed) if t is None], [],
                                     "slow connections still open after 30 s")
                self.assertEqual(curl(web.url + "api/pins")[0], 200)
                clients.close()
                web.stop()

    def test_leaving_the_event_stream_is_no_error(self):
        web = self.start_web()
        gone = "\nzr4dido_web_event_clients 0\n"
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", web.port), timeout=5)
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % web.port)
            seen = b""
            while b"event: state" not in seen:
                chunk = s.recv(4096)
                self.assertTrue(chunk, seen)
                seen += chunk
            s.close()  # the browser leaves the page
            h.wait_for(lambda: gone in curl(web.url + "metrics")[2], 5, "the client to be gone")
        out = tempfile.NamedTemporaryFile()
        self.addCleanup(out.close)
        reader = subprocess.Popen(["curl", "-sS", "-N", "--max-time", "30", web.url + "api/events"], stdout=out)
        h.wait_for(lambda: b"event: state" in read(out.name), 5, "the state event")
        stop(reader)
        h.wait_for(lambda: gone in curl(web.url + "metrics")[2], 5, "curl to be gone")
        # A real error is still logged.
        with socket.create_connection(("127.0.0.1", web.port), timeout=5) as s:
            s.sendall(b"NOT HTTP\r\n\r\n")
            self.assertIn(b" 400 ", s.recv(4096))
        h.wait_for(lambda: [line for line in web.lines if "Error processing request" in line], 5,
                   "libmicrohttpd's line on the malformed request")
        # Clients still there when the server stops are no error either.
        stays, _ = sse_socket(web)
        self.addCleanup(stays.close)
        self.assertEqual(web.stop(), 0)
        self.assertFalse([line for line in web.lines if "application error generating response" in line],
                         "".join(web.lines))


class Daemon_Away_Test(h.Servers_Case):
    def test_daemon_stops_and_comes_back(self):
        web = self.start_web()
        out = tempfile.NamedTemporaryFile()
        self.addCleanup(out.close)
        follower = subprocess.Popen(["curl", "-sS", "-N", "--max-time", "30", web.url + "api/events"], stdout=out)
        self.addCleanup(stop, follower)
        h.wait_for(lambda: b"event: state" in read(out.name), 5, "the state event")
        self.board.stop()
        h.wait_for(lambda: b"event: down" in read(out.name), 5, "the down event")
        status, _, body = curl(web.url + "api/pins")
        self.assertEqual(status, 503, body)
        self.assertEqual(post(web, "01", {"level": 1})[0], 503)
        status, _, text = curl(web.url + "metrics")
        self.assertEqual(status, 200)
        self.assertIn("\nzr4dido_up 0\n", text)
        self.assertNotIn("zr4dido_pin_level", text)
        self.assertEqual(subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                                        text=True).returncode, 0)
        # A new client is told at once.
        status, _, body = curl(web.url + "api/events", "--max-time", "1")
        self.assertIn("event: down", body)
        self.board.start()
        web.wait_connected(2)
        self.assertEqual(curl(web.url + "api/pins")[0], 200)
        h.wait_for(lambda: read(out.name).count(b"event: state") >= 2, 5, "a new state event")


class Lease_Test(h.Servers_Case):
    def test_outputs_go_safe_when_the_server_dies(self):
        web = self.start_web({"lease_ms": "300"})
        self.assertEqual(post(web, "01", {"level": 1})[0], 200)
        time.sleep(1.2)  # four lease periods: renewed all along
        self.assertEqual(self.board.level("01"), 1)
        web.proc.kill()  # no goodbye: the lease runs out
        web.proc.wait()
        h.wait_for(lambda: self.board.level("01") == 0, 5, "output 01 at its safe level")
        # Without a lease the outputs stay as they are.
        web = self.start_web()
        self.assertEqual(post(web, "01", {"level": 1})[0], 200)
        web.proc.kill()
        web.proc.wait()
        time.sleep(0.6)
        self.assertEqual(self.board.level("01"), 1)


class Access_Test(h.Servers_Case):
    def write_users(self, text):
        path = os.path.join(self.folder, "users")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_basic_authentication(self):
        users = self.write_users("# operators\nanna:%s\n\nbert:%s\n" % (
            h.crypt_hash("s3cret"), h.crypt_hash("pa:ss", b"$6$")))
        web = self.start_web({"users_file": users})
        for credentials, status in [(None, 401), ("anna:wrong", 401), ("carl:s3cret", 401), ("anna:", 401),
                                    ("anna:s3cret", 200), ("bert:pa:ss", 200), ("bert:s3cret", 401)]:
            with self.subTest(credentials=credentials):
                # Each case from an address of its own, as failures from one
                # address make it wait (auth_test.py).
                args = ["--interface", h.fresh_address()] + (["-u", credentials] if credentials else [])
                for path in ("", "api/pins", "metrics", "api/events"):
                    got, headers, _ = curl(web.url + path, "--max-time", "1", *args)
                    if status == 401 or path != "api/events":  # the stream outlives --max-time
                        self.assertEqual(got, status, path)
                    if status == 401:
                        self.assertEqual(headers.get("www-authenticate"), 'Basic realm="zr4-dido"')
                self.assertEqual(post(web, "01", {"level": 0}, *args)[0], status)

    def test_read_only(self):
        web = self.start_web({"read_only": "yes"})
        status, _, page = curl(web.url)
        self.assertEqual(status, 200)
        self.assertIn('data-read-only="yes"', page)
        before = self.board.level("01")
        for body in ({"level": 1 - before}, {"direction": "in"}, {"pulse_ms": 100, "level": 1}, {"pulses": 0}):
            status, _, answer = post(web, "01", body)
            self.assertEqual(status, 403, answer)
        self.assertEqual(self.board.level("01"), before)
        self.assertEqual(curl(web.url + "api/pins")[0], 200)
        # A latch stays set.
        self.board.set_input("12", 0)
        h.wait_for(lambda: pins(web)[12]["level"] == 0, 5, "input 12 low")
        self.board.set_input("12", 1)
        h.wait_for(lambda: pins(web)[12].get("latched"), 5, "input 12 to latch")
        status, _, answer = post(web, "12", {"latched": False})
        self.assertEqual(status, 403, answer)
        self.assertTrue(pins(web)[12]["latched"])

    def test_tls(self):
        cert, key = os.path.join(self.folder, "cert.pem"), os.path.join(self.folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        users = self.write_users("anna:%s\n" % h.crypt_hash("s3cret"))
        web = self.start_web({"tls_cert": cert, "tls_key": key, "users_file": users})
        self.assertTrue(web.url.startswith("https://"))
        status, _, body = curl(web.url + "api/pins", "--cacert", cert, "-u", "anna:s3cret")
        self.assertEqual(status, 200, body)
        self.assertEqual(curl(web.url + "api/pins", "--cacert", cert)[0], 401)
        # The panel's own origin is the https one.
        self.assertEqual(post(web, "01", {"level": 0}, "--cacert", cert, "-u", "anna:s3cret", "-H",
                              "Origin: " + web.origin)[0], 200)
        # Plain HTTP gets no answer.
        self.assertEqual(curl(web.url.replace("https:", "http:") + "api/pins")[0], 0)


class Config_Test(unittest.TestCase):
    def setUp(self):
        self.folder_object = tempfile.TemporaryDirectory(prefix="zr4-web-config-")
        self.folder = self.folder_object.name
        self.addCleanup(self.folder_object.cleanup)
        self.users = os.path.join(self.folder, "users")
        with open(self.users, "w") as f:
            f.write("anna:%s\n" % h.crypt_hash("x", b"$6$"))

    def check(self, text):
        path = os.path.join(self.folder, "web.conf")
        with open(path, "w") as f:
            f.write(text.replace("USERS", self.users).replace("DIR", self.folder))
        run = subprocess.run([h.PROGRAMS.web, "--check-config", "--config", path], capture_output=True, text=True,
                             timeout=10)
        # A sound file is said to be so on standard output.
        self.assertEqual(run.stdout, "configuration OK: %s\n" % path if run.returncode == 0 else "")
        return run.returncode, run.stderr.replace(path, "PATH")

    def test_configurations(self):
        # (file, expected message; "" for a sound file)
        cases = [
            ("", ""),
            ("[web]\nlisten = 127.0.0.1:8080\n", ""),
            ("[web]\nlisten = 127.3.4.5:1\n", ""),
            ("[web]\nlisten = [::1]:8080\n", ""),
            ("[web]\nlisten = 0.0.0.0:8080\n", "PATH: listen on a non-loopback address needs users_file"),
            ("[web]\nlisten = [::]:8080\n", "needs users_file"),
            ("[web]\nlisten = 192.168.1.10:80\nusers_file = USERS\n", "needs tls_cert and tls_key"),
            ("[web]\nlisten = 0.0.0.0:8080\nusers_file = USERS\ninsecure = yes\n", ""),
            ("[web]\nlisten = 0.0.0.0:8080\ninsecure = yes\n", ""),
            ("[web]\nlisten = 0.0.0.0:8080\nusers_file = USERS\ntls_cert = /c\ntls_key = /k\n", ""),
            ("[web]\nlisten = localhost:8080\n", "PATH:2: listen: not ADDRESS:PORT"),
            ("[web]\nlisten = 127.0.0.1:65536\n", "PATH:2: listen"),
            ("[web]\nlisten = 127.0.0.1\n", "PATH:2: listen"),
            ("[web]\nlisten = ::1:8080\n", "PATH:2: listen"),
            ("[web]\nread_only = maybe\n", "PATH:2: read_only: yes or no: 'maybe'"),
            ("[web]\nsocket = zr4.sock\n", "PATH:2: socket: not an absolute path"),
            ("[web]\ncolour = red\n", "PATH:2: unknown key 'colour' in [web]"),
            ("[web]\nread_only = no\nread_only = yes\n", "PATH:3: 'read_only' given twice in [web]"),
            ("[daemon]\nsocket = /x\n", "PATH:2: unknown section [daemon]"),
            ("[web]\nlisten\n", "PATH:2: expected [section] or key = value"),
            ("[web]\ntls_cert = /c\n", "PATH: tls_cert and tls_key go together"),
            ("[web]\nmax_connections = 10\nmax_event_clients = 10\n", "max_event_clients must be below"),
            ("[web]\nmax_connections = 0\n", "PATH:2: max_connections"),
            ("[web]\nlease_ms = 0\n", ""),
            ("[web]\nlease_ms = 100\n", ""),
            ("[web]\nlease_ms = 99\n", "PATH:2: lease_ms: 0 or a whole number from 100 to 3600000"),
            ("[web]\nlease_ms = 3600001\n", "PATH:2: lease_ms"),
            ("[web]\nusers_file = DIR/none\n", "No such file or directory"),
            ("[web]\nserver_names = board1.example  Panel.example:8443 192.0.2.7 [2001:db8::7]:80 a_b\n", ""),
            ("[web]\nserver_names = evil/example\n",
             "PATH:2: server_names: not NAME, NAME:PORT, ADDRESS:PORT or [IPV6]:PORT: 'evil/example'"),
            ("[web]\nserver_names = a.example b..example\n", "PATH:2: server_names: not NAME, NAME:PORT, "
             "ADDRESS:PORT or [IPV6]:PORT: 'b..example'"),
            ("[web]\nserver_names = a.example:0\n", "PATH:2: server_names: not NAME"),
            ("[web]\nserver_names = a.example:65536\n", "PATH:2: server_names: not NAME"),
            ("[web]\nserver_names = a.example:\n", "PATH:2: server_names: not NAME"),
            ("[web]\nserver_names = ::1\n", "PATH:2: server_names: not NAME"),
            ("[web]\nserver_names = [::1\n", "PATH:2: server_names: not NAME"),
            ("[web]\nserver_names = *.example\n", "PATH:2: server_names: not NAME"),
            ("[web]\nserver_names = http://a.example\n", "PATH:2: server_names: not NAME"),
            ("[web]\nserver_names = a,b\n", "PATH:2: server_names: not NAME"),
            ("[web]\nserver_names = %s\n" % ("a" * 64), "PATH:2: server_names: not NAME"),
            ("[web]\nserver_names =\n", "PATH:2: server_names: one or more names separated by spaces"),
            ("[web]\nlisten = 127.0.0.1:8080\n\nserver_names = ok.example bad!\n", "PATH:4: server_names: not NAME"),
            ("[web]\nrequest_timeout_s = 1\n", ""),
            ("[web]\nrequest_timeout_s = 60\n", ""),
            ("[web]\nrequest_timeout_s = 0\n", "PATH:2: request_timeout_s: "),
            ("[web]\nrequest_timeout_s = 61\n", "PATH:2: request_timeout_s: "),
            ("[web]\nrequest_timeout_s = 5s\n", "PATH:2: request_timeout_s: "),
            # The first fault is the one named, with its own line.
            ("[web]\ncolour = red\nshade = blue\n", "PATH:2: unknown key 'colour' in [web]"),
            ("[web]\nlisten\nread_only = maybe\n", "PATH:2: expected [section] or key = value"),
            # A line longer than inih reads at once is refused, not read as two.
            ("[web]\n; %s\nread_only = yes\n" % ("x" * 300), "PATH:2: line longer than 198 bytes"),
        ]
        for text, message in cases:
            with self.subTest(config=text):
                status, err = self.check(text)
                self.assertEqual(status, 1 if message else 0, err)
                self.assertIn(message, err)

    def test_users_files(self):
        cases = [
            ("anna:%s\n" % h.crypt_hash("x"), ""),
            ("# nobody\n", "no users"),
            ("anna\n", ":1: expected user:HASH"),
            ("\nanna:plain\n", ":2: not a crypt(3) hash for user 'anna'"),
            ("anna:!\n", "not a crypt(3) hash"),
            ("anna:%s\nanna:%s\n" % (h.crypt_hash("x"), h.crypt_hash("y")), ":2: user 'anna' given twice"),
        ]
        for text, message in cases:
            with self.subTest(users=text):
                with open(self.users, "w") as f:
                    f.write(text)
                status, err = self.check("[web]\nusers_file = USERS\n")
                self.assertEqual(status, 1 if message else 0, err)
                self.assertIn(message, err)

    def test_refuses_to_listen_in_the_open(self):
        path = os.path.join(self.folder, "open.conf")
        with open(path, "w") as f:
            f.write("[web]\nlisten = 0.0.0.0:0\n")
        run = subprocess.run([h.PROGRAMS.web, "--config", path], capture_output=True, text=True, timeout=10)
        self.assertEqual(run.returncode, 1)
        self.assertIn("needs users_file", run.stderr)


if __name__ == "__main__":
    h.parse_arguments()
    unittest.main(verbosity=2)
