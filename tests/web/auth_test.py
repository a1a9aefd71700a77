#!/usr/bin/python3
"""zr4-dido-web's password checks: a flood of wrong passwords holds up
neither other users' logins nor the lease to the daemon; failures from one
address back off (429 with Retry-After) and its checks at once are bounded;
an unknown user costs as much as the slowest hash; credentials with a NUL
byte are refused and the scheme's name is case-insensitive.

Clients come from addresses of their own in 127.0.0.0/8, as the server
keeps its limits per address.

    auth_test.py --web PATH --daemon PATH --vboard PATH --tool PATH [unittest arguments]
"""
import base64
import collections
import http.client
import os
import statistics
import subprocess
import sys
import threading
import time
import unittest

import web_harness as h

ANNA = "anna-pw"  # anna's hash is cheap
OTTO = "otto-pw"  # otto's is SHA-crypt with 300,000 rounds, some 0.1-0.2 s
FREE_FAILURES = 5  # failures from one address before it waits (zr4-dido-web(8))

def basic(user, password, scheme="Basic"):
    """An Authorization header's value; `user` and `password` str or bytes."""
    raw = [part.encode() if isinstance(part, str) else part for part in (user, password)]
    return scheme + " " + base64.b64encode(raw[0] + b":" + raw[1]).decode()


def get(web, auth, source, path="/api/pins"):
    """(status, headers with lower-case names, body, seconds) of one GET from
    address `source`."""
    connection = http.client.HTTPConnection("127.0.0.1", web.port, timeout=60, source_address=(source, 0))
    started = time.monotonic()
    try:
        connection.request("GET", path, headers={} if auth is None else {"Authorization": auth})
        response = connection.getresponse()
        body = response.read().decode(errors="replace")
        return (response.status, {k.lower(): v for k, v in response.getheaders()}, body,
                time.monotonic() - started)
    finally:
        connection.close()


def curl_login(web, credentials, source):
    """(status, seconds) of a GET by curl from address `source`: timed in a
    process of its own, which the flood's threads cannot hold up."""
    out = subprocess.run(["curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                          "--interface", source, "-u", credentials, web.url + "api/pins"],
                         capture_output=True, text=True, timeout=90).stdout.split()
    return int(out[0]), float(out[1])


class Password_Test(h.Servers_Case):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # anna sorts first: her cheap hash is the one a server that checks
        # unknown users against the first entry would use.
        cls.users = os.path.join(cls.folder, "users")
        with open(cls.users, "w") as f:
            f.write("anna:%s\notto:%s\n" % (h.crypt_hash(ANNA, b"$5$", 1000),
                                             h.crypt_hash(OTTO, b"$5$", 300000)))

    def start(self, keys=None):
        return self.start_web(dict({"users_file": self.users}, **(keys or {})))

    def lease_trips(self):
        with open(os.path.join(self.folder, "daemon.log"), errors="replace") as f:
            return f.read().count("lease: nothing received")

    def slow_hash_seconds(self, web):
        """What one wrong password for otto takes with nothing else going on."""
        return statistics.median(get(web, basic("otto", "wrong"), h.fresh_address())[3] for _ in range(3))

    def test_a_flood_of_wrong_passwords_holds_up_nobody(self):
        # (flood, threads, their address): from one address, and from a new
        # address every time, which no limit per address holds back.
        cases = [("one address", 6, lambda: "127.0.0.2"), ("new addresses", 16, h.fresh_address)]
        for flood, count, source_of in cases:
            with self.subTest(flood=flood):
                web = self.start({"lease_ms": "500"})
                slow = self.slow_hash_seconds(web)
                mine = h.fresh_address()
                self.assertEqual(get(web, basic("anna", ANNA), mine)[0], 200)
                trips = self.lease_trips()
                stop = threading.Event()
                answers = collections.Counter()
                lock = threading.Lock()

                def flood_with_wrong_passwords():
                    while not stop.is_set():
                        status = get(web, basic("otto", "wrong"), source_of())[0]
                        with lock:
                            answers[status] += 1

                threads = [threading.Thread(target=flood_with_wrong_passwords) for _ in range(count)]
                for thread in threads:
                    thread.start()
                try:
                    time.sleep(1.0)
                    worst = 0.0
                    for _ in range(10):
                        status, seconds = curl_login(web, "anna:" + ANNA, mine)
                        self.assertEqual(status, 200)
                        worst = max(worst, seconds)
                        time.sleep(0.2)
                finally:
                    stop.set()
                    for thread in threads:
                        thread.join(timeout=120)
                time.sleep(0.7)  # longer than the lease: a trip is in the log by now
                trips = self.lease_trips() - trips
                web.stop()
                sys.stderr.write("\n  flood from %s: %s; worst good login %.3f s, one slow hash %.3f s, "
                                 "lease trips %d\n" % (flood, dict(answers), worst, slow, trips))
                self.assertGreaterEqual(answers[401], FREE_FAILURES, "the flood cost no checks")
                self.assertEqual(trips, 0)
                # Anna, known from her first login, does not wait for the
                # flood's checks (checked one after the other on the loop,
                # they held her up for 13-20 slow hashes' time).
                self.assertLess(worst, 3 * slow)

    def test_failures_back_off_per_address(self):
        web = self.start()
        mine, other = h.fresh_address(), h.fresh_address()
        for _ in range(FREE_FAILURES):
            self.assertEqual(get(web, basic("anna", "wrong"), mine)[0], 401)
        # Now even the right password waits, without being checked.
        status, headers, body, _ = get(web, basic("anna", ANNA), mine)
        self.assertEqual(status, 429, body)
        self.assertIn("too many failed logins", body)
        first = int(headers["retry-after"])
        self.assertGreaterEqual(first, 1)
        # Other addresses are not held back.
        self.assertEqual(get(web, basic("anna", ANNA), other)[0], 200)
        self.assertEqual(get(web, basic("anna", "wrong"), other)[0], 401)
        # After the wait one more failure waits twice as long.
        time.sleep(first)
        started = time.monotonic()
        self.assertEqual(get(web, basic("anna", "wrong"), mine)[0], 401)
        status, headers, body, _ = get(web, basic("anna", ANNA), mine)
        self.assertEqual(status, 429, body)
        if time.monotonic() - started < 1.0:  # else a second of it has passed
            self.assertEqual(int(headers["retry-after"]), 2 * first)
        time.sleep(int(headers["retry-after"]))
        # A success starts the count again: one failure is not held against it.
        self.assertEqual(get(web, basic("anna", ANNA), mine)[0], 200)
        self.assertEqual(get(web, basic("anna", "wrong"), mine)[0], 401)
        self.assertEqual(get(web, basic("anna", ANNA), mine)[0], 200)

    def test_checks_at_once_from_one_address_are_bounded(self):
        web = self.start()
        mine, other = h.fresh_address(), h.fresh_address()
        slow = self.slow_hash_seconds(web)
        self.assertEqual(get(web, basic("anna", ANNA), other)[0], 200)
        # Thirty of otto's right passwords at once: a few are checked, a few
        # more wait their turn, the rest are told to come back.
        start = threading.Barrier(31)
        answers = []
        lock = threading.Lock()

        def login():
            start.wait()
            status, headers, _, _ = get(web, basic("otto", OTTO), mine)
            with lock:
                answers.append((status, headers.get("retry-after")))

        threads = [threading.Thread(target=login) for _ in range(30)]
        for thread in threads:
            thread.start()
        start.wait()
        time.sleep(0.05)
        status, seconds = curl_login(web, "anna:" + ANNA, other)
        for thread in threads:
            thread.join(timeout=120)
        self.assertEqual(status, 200)
        statuses = collections.Counter(status for status, _ in answers)
        self.assertEqual(set(statuses), {200, 429}, answers)
        self.assertTrue(all(retry == "1" for status, retry in answers if status == 429), answers)
        self.assertLess(seconds, 3 * slow)

    def test_an_unknown_user_costs_the_slowest_hash(self):
        web = self.start()
        known, unknown = [], []
        for _ in range(5):
            known.append(get(web, basic("otto", "wrong"), h.fresh_address())[3])
            unknown.append(get(web, basic("nobody", "wrong"), h.fresh_address())[3])
        sys.stderr.write("\n  wrong password for otto %s s, unknown user %s s\n" % (
            " ".join("%.3f" % t for t in known), " ".join("%.3f" % t for t in unknown)))
        self.assertGreaterEqual(statistics.median(unknown), 0.5 * statistics.median(known))

    def test_credentials_as_sent(self):
        encoded = base64.b64encode(b"anna:" + ANNA.encode()).decode()
        # (Authorization, status)
        cases = [
            (basic("anna", ANNA), 200),
            (basic("anna", ANNA, "basic"), 200),
            (basic("anna", ANNA, "BASIC"), 200),
            ("Basic   " + encoded, 200),
            (basic("anna", ANNA.encode() + b"\0"), 401),
            (basic("anna", ANNA.encode() + b"\0tail"), 401),
            (basic("anna", b"\0" + ANNA.encode()), 401),
            (basic("anna\0", ANNA), 401),
            (basic("anna", "wrong"), 401),
            ("Basic", 401),
            ("Basic " + encoded + "!", 401),
            ("Basic " + encoded + " x", 401),
            ("Basicx " + encoded, 401),
            ("Bearer " + encoded, 401),
            (None, 401),
        ]
        web = self.start()
        for authorization, status in cases:
            with self.subTest(authorization=authorization):
                got, headers, body, _ = get(web, authorization, h.fresh_address())
                self.assertEqual(got, status, body)
                if status == 401:
                    self.assertEqual(headers.get("www-authenticate"), 'Basic realm="zr4-dido"')


if __name__ == "__main__":
    h.parse_arguments()
    unittest.main(verbosity=2)
