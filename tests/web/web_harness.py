"""Servers for the web tests: zr4-didod under vboard on a state file in a
temporary folder, and zr4-dido-web natively on a free loopback port.

Paths to the programs come from the command line (see parse_arguments);
every wait is bounded."""
import argparse
import ctypes
import itertools
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROGRAMS = None  # the parsed --web/--daemon/--vboard/--tool paths

DAEMON_PINS = """
[pin 01]
name = lamp
direction = out
initial = 0
[pin 02]
name = fan
direction = out
initial = 0
[pin 11]
name = door
direction = in
[pin 12]
name = button
direction = in
"""


def parse_arguments():
    """Takes the program paths off sys.argv, leaving unittest's arguments."""
    global PROGRAMS
    parser = argparse.ArgumentParser(add_help=False)
    for option in ("--web", "--daemon", "--vboard", "--tool"):
        parser.add_argument(option, required=True)
    PROGRAMS, rest = parser.parse_known_args()
    sys.argv[1:] = rest


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))


_addresses = itertools.count()


def fresh_address():
    """A loopback address no request of this run has come from: the server
    keeps its password limits per client address."""
    n = next(_addresses)
    return "127.%d.%d.%d" % (10 + n // 62500, n // 250 % 250 + 1, n % 250 + 1)


def crypt_hash(password, prefix=b"$y$", cost=0):
    """A crypt(3) hash of `password` made by libcrypt (yescrypt by default;
    `cost`: the method's cost, e.g. SHA-crypt's rounds, 0 its default)."""
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt_gensalt.restype = ctypes.c_char_p
    lib.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    setting = lib.crypt_gensalt(prefix, cost, None, 0)
    return lib.crypt(password.encode(), setting).decode()


class Board:
    """zr4-didod under vboard; the board's state lives in `state`."""

    def __init__(self, folder):
        self.folder = folder
        self.state = os.path.join(folder, "board.state")
        self.socket = os.path.join(folder, "zr4.sock")
        self.config = os.path.join(folder, "zr4-didod.conf")
        with open(self.config, "w") as f:
            f.write("[daemon]\nsocket = %s\nruntime_dir = %s\nstate_dir = %s\nuser = %s\ngroup = %s\n%s" % (
                self.socket, folder, folder, _user(), _group(), DAEMON_PINS))
        self.proc = None
        self.log = None

    def start(self):
        self.log = open(os.path.join(self.folder, "daemon.log"), "ab")
        self.proc = subprocess.Popen([PROGRAMS.vboard, "--state", self.state, "--", PROGRAMS.daemon,
                                      "--config", self.config], stderr=self.log)
        wait_for(self._answers, 10, "zr4-didod to answer on its socket")

    def _answers(self):
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(1)
                s.connect(self.socket)
                s.sendall(b'{"cmd":"status"}\n')
                return b'"ok":true' in s.recv(4096)
        except OSError:
            return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # vboard passes it on
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.log:
            self.log.close()
        self.proc = None

    def set_input(self, pin, level):
        """Makes input `pin` read `level`, from outside, as a wire would."""
        subprocess.run([PROGRAMS.vboard, "--state", self.state, "--pin", "%s=%d" % (pin, level)],
                       check=True, timeout=10)

    def wave(self, setting):
        """Makes a wire a square wave (vboard --wave PIN=HZ[:COUNT[:DUTY]])."""
        subprocess.run([PROGRAMS.vboard, "--state", self.state, "--wave", setting], check=True, timeout=10)

    def ask(self, request):
        """The daemon's reply to one request on its socket."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.socket)
            s.sendall(json.dumps(request).encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(65536)
                assert chunk, reply
                reply += chunk
        return json.loads(reply)

    def level(self, pin):
        """The pin's level as ZR4_DIDO reads it on the same board."""
        out = subprocess.run([PROGRAMS.vboard, "--state", self.state, "--", PROGRAMS.tool, "-get", pin],
                             check=True, timeout=10, capture_output=True, text=True).stdout
        match = re.search(r"(High|Low)\((\d)\)", out)
        assert match, out
        return int(match.group(2))


class Web:
    """zr4-dido-web with the [web] keys given, on a free loopback port."""

    def __init__(self, folder, board, keys=None, name="web"):
        self.config = os.path.join(folder, name + ".conf")
        settings = {"listen": "127.0.0.1:0", "socket": board.socket}
        settings.update(keys or {})
        with open(self.config, "w") as f:
            f.write("[web]\n" + "".join("%s = %s\n" % kv for kv in settings.items()))
        self.lines = []
        self.proc = subprocess.Popen([PROGRAMS.web, "--config", self.config], stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        line = wait_for(lambda: next((l for l in self.lines if "listening on" in l), None), 10,
                        "zr4-dido-web to listen")
        self.url = re.search(r"listening on (\S+)", line).group(1)
        self.port = int(re.search(r":(\d+)/", self.url).group(1))
        self.origin = self.url.rstrip("/")

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)

    def wait_connected(self, count=1):
        wait_for(lambda: sum("connected to zr4-didod" in l for l in self.lines) >= count, 10,
                 "zr4-dido-web to reach zr4-didod")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)
        self.proc.stderr.close()
        return self.proc.returncode


class Servers_Case(unittest.TestCase):
    """A board and its daemon for the whole class, in a temporary folder."""

    @classmethod
    def setUpClass(cls):
        cls.folder_object = tempfile.TemporaryDirectory(prefix="zr4-web-")
        cls.folder = cls.folder_object.name
        cls.board = Board(cls.folder)
        cls.board.start()

    @classmethod
    def tearDownClass(cls):
        cls.board.stop()
        cls.folder_object.cleanup()

    def start_web(self, keys=None, name="web"):
        web = Web(self.folder, self.board, keys, name)
        self.addCleanup(web.stop)
        web.wait_connected()
        return web


def _user():
    import pwd
    return pwd.getpwuid(os.getuid()).pw_name


def _group():
    import grp
    return grp.getgrgid(os.getgid()).gr_name
