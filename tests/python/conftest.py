"""zr4-didod under vboard for the Python client's tests.

    /usr/bin/python3 -m pytest tests/python --vboard PATH --daemon PATH

Each daemon runs on a state file and a configuration of its own in a
temporary folder; inputs are flipped, and the pins read, through that state
file with vboard, as another program on the board would. Every wait is
bounded.
"""

from __future__ import annotations

import asyncio
import contextlib
import fcntl
import functools
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))

import zr4dido  # noqa: E402

PINS = [1, 2, 3, 4, 11, 12, 13, 14]  # board order

# Outputs 01-04 low, inputs 11-14 low; 01 lamp, 02 fan (safe 1), 11 door.
CONFIG = """[daemon]
socket = {dir}/zr4.sock
runtime_dir = {dir}
state_dir = {dir}
user = root
group = root
poll_ms = 10
[pin 01]
name = lamp
direction = out
initial = 0
safe = 0
[pin 02]
name = fan
direction = out
initial = 0
safe = 1
[pin 03]
safe = hold
[pin 11]
name = door
direction = in
debounce_ms = 0
[pin 12]
debounce_ms = 0
"""
RESET = ["01=out:0", "02=out:0", "03=out:0", "04=out:0", "11=in:0", "12=in:0", "13=in:0", "14=in:0"]


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption("--vboard", required=True)
    parser.addoption("--daemon", required=True)


def wait_for(predicate, seconds: float = 5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    return predicate()


# The start of a command line that runs the rest of it with a folder ($0)
# bind-mounted over /run, in a mount namespace of its own: the daemon's board
# lock /run/ZR4_DIDO.lock is then a file of the test's own, which no other
# program on the machine waits for, and which a test can hold.
PRIVATE_RUN = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
               'mount --bind "$0" /run || exit 125; shift; exec "$@"']


@functools.cache
def private_run_available() -> bool:
    """True when this process may make such a namespace (it needs privilege)."""
    folder = tempfile.mkdtemp(prefix="zr4-py-run-")
    try:
        r = subprocess.run([*PRIVATE_RUN, folder, "-", "/bin/sh", "-c", "touch /run/probe"],
                           capture_output=True, timeout=20)
        return r.returncode == 0 and os.path.exists(os.path.join(folder, "probe"))
    except OSError:
        return False
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class Board:
    """A daemon under vboard and its state file, with a /run of its own
    where the machine allows it (`lock` is then the board lock's path, else
    None)."""

    def __init__(self, vboard: str, daemon: str) -> None:
        self.vboard = vboard
        self.dir = tempfile.mkdtemp(prefix="zr4-py-")
        os.chmod(self.dir, 0o755)  # reachable by the unprivileged user of the permission test
        self.state = os.path.join(self.dir, "board.state")
        self.socket = os.path.join(self.dir, "zr4.sock")
        config = os.path.join(self.dir, "zr4-didod.conf")
        with open(config, "w") as f:
            f.write(CONFIG.format(dir=self.dir))
        self.pin(*RESET)
        self.log = open(os.path.join(self.dir, "log"), "w+b")
        prefix: list[str] = []
        self.lock: str | None = None
        if private_run_available():
            run = os.path.join(self.dir, "run")
            os.mkdir(run)
            prefix = [*PRIVATE_RUN, run, "-"]
            self.lock = os.path.join(run, "ZR4_DIDO.lock")
        self.proc = subprocess.Popen(
            [*prefix, vboard, "--state", self.state, "--", daemon, "--config", config],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log, start_new_session=True,
        )
        if not wait_for(lambda: not self.alive() or "polling every" in self.log_text(), 20) or not self.alive():
            text = self.log_text()
            self.stop()
            raise AssertionError(f"the daemon did not start:\n{text}")

    def alive(self) -> bool:
        return self.proc.poll() is None

    def log_text(self) -> str:
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def pin(self, *settings: str) -> None:
        """vboard --pin for each setting ("11=1", "02=out:0")."""
        self._board("--pin", settings)

    def wave(self, *settings: str) -> None:
        """vboard --wave for each setting ("11=20:10"): the wire becomes a square wave."""
        self._board("--wave", settings)

    def _board(self, option: str, settings: tuple[str, ...]) -> None:
        args = [self.vboard, "--state", self.state]
        for s in settings:
            args += [option, s]
        r = subprocess.run(args, capture_output=True, text=True, timeout=20)
        assert r.returncode == 0, r.stderr

    def flip(self, *levels: str) -> None:
        """vboard --pin PIN=LEVEL for each, one after the other, each seen by the daemon's poll before the next."""
        with zr4dido.Client(self.socket) as c:
            for setting in levels:
                pin, level = setting.split("=")
                self.pin(setting)
                assert wait_for(lambda: c.get(pin).level == int(level)), f"the daemon did not see {setting}"

    def show(self) -> dict[int, tuple[str, int]]:
        """{pin: (direction, level)} of the board itself."""
        r = subprocess.run([self.vboard, "--state", self.state, "--show"], capture_output=True, text=True,
                           timeout=20)
        assert r.returncode == 0, r.stderr
        rows = {k.strip(): v.replace(" ", "") for k, v in (line.split(":", 1) for line in r.stdout.splitlines()
                                                           if ":" in line)}
        dirs, levels = rows["In/Out"], rows["Level"]
        return {n: ("in" if d == "I" else "out", int(v)) for n, d, v in zip(PINS, dirs, levels)}

    @contextlib.contextmanager
    def lock_held(self, seconds: float):
        """Holds the board lock, as a script with flock(1) would, from the
        start of the block for `seconds` (or to the end of the block, if
        later). Skips the test where the daemon has no /run of its own."""
        if self.lock is None:
            pytest.skip("no mount namespace here for a /run of the daemon's own")
        assert wait_for(lambda: os.path.exists(self.lock)), "the daemon made no lock file"
        with open(self.lock, "rb") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            until = time.monotonic() + seconds
            try:
                yield
            finally:
                time.sleep(max(0.0, until - time.monotonic()))
                fcntl.flock(f, fcntl.LOCK_UN)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # vboard sends it on to the daemon
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()  # vboard; its programs end with it
                self.proc.wait(timeout=10)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="session")
def daemon(request: pytest.FixtureRequest):
    board = Board(request.config.getoption("--vboard"), request.config.getoption("--daemon"))
    yield board
    board.stop()


@pytest.fixture
def board(daemon: Board) -> Board:
    """The session's daemon with every pin back to RESET, as the daemon sees it."""
    daemon.pin(*RESET)
    with zr4dido.Client(daemon.socket) as c:
        want = [(n, "out" if n < 10 else "in", 0) for n in PINS]
        assert wait_for(lambda: [(p.pin, p.direction, p.level) for p in c.get()] == want), c.get()
    return daemon


@pytest.fixture
def own_board(request: pytest.FixtureRequest):
    """A daemon of the test's own, for tests that stop it."""
    board = Board(request.config.getoption("--vboard"), request.config.getoption("--daemon"))
    yield board
    board.stop()


def read_by_daemon(client) -> bool:
    """True once a call of `client` (either kind) waits for its reply and
    the daemon has read all the client has sent (the kernel's count of the
    connection's unread bytes, SIOCOUTQ, is back to 0): a wait has then
    reached the daemon, and an edge made now is one it sees. (Between
    queuing the call and writing it, the count is 0 as well: call this a
    moment after the call began.) Looks inside the client, as only a test
    may."""
    connection = getattr(client, "client", client)._connection  # Blocking: the AsyncClient's
    sock = connection._sock
    if not connection.session.waiting or sock is None:
        return False
    return struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, b"\0" * 4))[0] == 0


class Later:
    """Runs `action` after `delay` seconds on a thread; join() re-raises what it raised."""

    def __init__(self, delay: float, action) -> None:
        self.error: BaseException | None = None

        def run() -> None:
            time.sleep(delay)
            try:
                action()
            except BaseException as e:  # noqa: BLE001 - handed to join()
                self.error = e

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def join(self) -> None:
        self.thread.join(timeout=30)
        assert not self.thread.is_alive()
        if self.error:
            raise self.error


class Blocking:
    """AsyncClient behind the blocking client's interface: its coroutines run
    on an event loop of their own thread, so that one set of tests covers
    both clients."""

    def __init__(self, path: str, timeout: float = zr4dido.DEFAULT_TIMEOUT) -> None:
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.client = zr4dido.AsyncClient(path, timeout)
        try:
            self._run(self.client.open())
        except BaseException:
            self._stop_loop()
            raise

    def _run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout=60)

    def __getattr__(self, name: str):
        method = getattr(self.client, name)
        return lambda *args, **kwargs: self._run(method(*args, **kwargs))

    def monitor(self, *args, **kwargs):
        monitor = self.client.monitor(*args, **kwargs)
        self._run(monitor.start())

        def edges():
            try:
                while True:
                    yield self._run(monitor.__anext__())
            finally:
                self._run(monitor.aclose())

        return edges()

    def _stop_loop(self) -> None:
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=10)
        self.loop.close()

    def close(self) -> None:
        if not self.loop.is_closed():
            self._run(self.client.close())
            self._stop_loop()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()


@pytest.fixture(params=["blocking", "asyncio"])
def connect(request: pytest.FixtureRequest):
    """connect(path, timeout=...) -> a client of the kind the test runs with, closed at the end."""
    opened = []

    def make(path: str, timeout: float = zr4dido.DEFAULT_TIMEOUT):
        client = zr4dido.Client(path, timeout) if request.param == "blocking" else Blocking(path, timeout)
        opened.append(client)
        return client

    yield make
    for client in opened:
        client.close()
