#!/usr/bin/python3
"""zr4-dido-web on SIGHUP: it reads its configuration and users file again.
A new user is let in and a removed one refused; a file that is not sound is
refused with the reason in the log and the old one stays in use; a change
that takes a restart (the address) is logged as such and the server goes on
where it is; SIGTERM still stops it.

    reload_test.py --web PATH --daemon PATH --vboard PATH --tool PATH [unittest arguments]
"""
import base64
import http.client
import json
import os
import signal
import unittest

import web_harness as h


def request(web, user, password, method="GET", path="/api/pins", body=None):
    """(status, body) of one request with Basic credentials, from a loopback
    address of its own (the server keeps its password limits per address)."""
    connection = http.client.HTTPConnection("127.0.0.1", web.port, timeout=30,
                                            source_address=(h.fresh_address(), 0))
    headers = {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}
    if body is not None:
        headers["Content-Type"] = "application/json"
    try:
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        return response.status, response.read().decode(errors="replace")
    finally:
        connection.close()


class Reload_Test(h.Servers_Case):
    def setUp(self):
        self.users = os.path.join(self.folder, "users")
        self.write_users({"anna": "anna-pw"})
        self.web = self.start_web({"users_file": self.users}, name="reload")
        self.keys = {"listen": "127.0.0.1:0", "socket": self.board.socket, "users_file": self.users}

    def write_users(self, users):
        with open(self.users, "w") as f:
            f.write("".join("%s:%s\n" % (user, h.crypt_hash(pw, b"$5$", 1000)) for user, pw in users.items()))

    def write_config(self, **changes):
        keys = dict(self.keys, **changes)
        with open(self.web.config, "w") as f:
            f.write("[web]\n" + "".join("%s = %s\n" % kv for kv in keys.items()))

    def reload(self, expected):
        """SIGHUP, then the next log line holding `expected`."""
        seen = len(self.web.lines)
        self.web.proc.send_signal(signal.SIGHUP)
        return h.wait_for(lambda: next((l for l in self.web.lines[seen:] if expected in l), None), 10,
                          "zr4-dido-web to log %r" % expected)

    def assert_admitted(self, admitted, refused):
        for user, password in admitted:
            self.assertEqual(request(self.web, user, password)[0], 200, user)
        for user, password in refused:
            self.assertEqual(request(self.web, user, password)[0], 401, user)

    def test_new_users_file(self):
        self.assert_admitted([("anna", "anna-pw")], [("bert", "bert-pw")])
        self.write_users({"bert": "bert-pw"})
        self.assertIn("(users: 1)", self.reload("reloaded"))
        self.assert_admitted([("bert", "bert-pw")], [("anna", "anna-pw")])
        self.assertIsNone(self.web.proc.poll())

    def test_bad_files_are_refused(self):
        # (users file, configuration changes, the reason in the log)
        cases = [
            ("bert\n", {}, ":1: expected user:HASH"),
            (None, {"colour": "red"}, "unknown key 'colour'"),
            (None, {"users_file": os.path.join(self.folder, "missing")}, "missing"),
        ]
        for users, changes, reason in cases:
            with self.subTest(reason=reason):
                if users is not None:
                    with open(self.users, "w") as f:
                        f.write(users)
                self.write_config(**changes)
                line = self.reload("reload refused")
                self.assertIn("configuration kept", line)
                self.assertIn(reason, line)
                self.assert_admitted([("anna", "anna-pw")], [("bert", "bert-pw")])
                self.write_users({"anna": "anna-pw"})
        self.assertIsNone(self.web.proc.poll())

    def test_what_changes_at_once_and_what_waits(self):
        write = ("POST", "/api/pins/02", json.dumps({"level": 0}))
        self.assertEqual(request(self.web, "anna", "anna-pw", *write)[0], 200)
        # read_only takes effect now; a new address waits for a restart.
        self.write_config(read_only="yes", listen="127.0.0.1:%d" % (self.web.port + 1))
        self.assertIn("(read-only)", self.reload("reloaded"))
        self.assertTrue(any("listen changed: takes effect at the next start" in l for l in self.web.lines))
        status, body = request(self.web, "anna", "anna-pw", *write)
        self.assertEqual(status, 403, body)
        self.assertIn('data-read-only="yes"', request(self.web, "anna", "anna-pw", path="/")[1])
        self.write_config(read_only="no")
        self.reload("reloaded")
        self.assertEqual(request(self.web, "anna", "anna-pw", *write)[0], 200)

    def test_sigterm_still_stops(self):
        self.write_users({"bert": "bert-pw"})
        self.reload("reloaded")
        self.assertEqual(self.web.stop(), 0)
        self.assertTrue(any("stopping on SIGTERM" in l for l in self.web.lines))


if __name__ == "__main__":
    h.parse_arguments()
    unittest.main(verbosity=2)
