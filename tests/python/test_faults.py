"""No daemon, a daemon that goes away, and a peer that does not speak the
protocol: both clients raise a clear zr4dido.Error and never hang."""

from __future__ import annotations

import os
import socket
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest
from conftest import Later, wait_for

import zr4dido

PACKAGE = os.path.join(os.path.dirname(__file__), "..", "..", "python")


def test_no_socket(connect, tmp_path):
    path = str(tmp_path / "none.sock")
    with pytest.raises(zr4dido.NoDaemon) as raised:
        connect(path)
    assert raised.value.code == "no_daemon"
    assert path in raised.value.message and "No such file" in raised.value.message


def test_nobody_listening(connect, tmp_path):
    path = str(tmp_path / "dead.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(path)  # a socket file without a listener, as a killed daemon leaves it
        with pytest.raises(zr4dido.NoDaemon) as raised:
            connect(path)
    assert path in raised.value.message and "refused" in raised.value.message


@pytest.mark.skipif(os.getuid() != 0 or not os.path.exists("/usr/bin/setpriv"), reason="needs root and setpriv")
@pytest.mark.parametrize("kind", ["Client", "AsyncClient"])
def test_no_permission_names_the_group(board, kind):
    script = (
        "import asyncio, sys, zr4dido\n"
        "async def aopen(path):\n"
        "    await zr4dido.AsyncClient(path).open()\n"
        "try:\n"
        f"    {'zr4dido.Client(sys.argv[1])' if kind == 'Client' else 'asyncio.run(aopen(sys.argv[1]))'}\n"
        "except zr4dido.NoDaemon as e:\n"
        "    print(e.message)\n"
    )
    # The tree may lie in a private home (/root, mode 0700): the other user
    # imports a copy of the package from a folder it can reach.
    reachable = tempfile.mkdtemp(prefix="zr4dido-py-")
    try:
        os.chmod(reachable, 0o755)
        shutil.copytree(os.path.join(PACKAGE, "zr4dido"), os.path.join(reachable, "zr4dido"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        r = subprocess.run(
            ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c", script,
             board.socket],
            capture_output=True, text=True, timeout=30, env={"PYTHONPATH": reachable},
        )
    finally:
        shutil.rmtree(reachable, ignore_errors=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == (f"cannot connect to {board.socket}: permission denied "
                                "(join the group root to use it)")


def test_daemon_stopped_mid_monitor_and_mid_wait(own_board, connect):
    watcher = connect(own_board.socket)
    waiter = connect(own_board.socket)
    edges = watcher.monitor([11], idle_timeout=30.0)
    own_board.flip("11=1")
    assert next(edges).edge == "rising"
    errors = []

    def wait() -> None:
        try:
            waiter.wait(12, "rising", timeout=30.0)
        except zr4dido.Error as e:
            errors.append(e)

    pending = threading.Thread(target=wait)
    pending.start()
    assert wait_for(lambda: watcher.status().clients == 3)
    stop = Later(0.2, own_board.stop)
    with pytest.raises(zr4dido.NoDaemon) as raised:
        next(edges)
    stop.join()
    assert own_board.socket in raised.value.message
    pending.join(timeout=30)
    assert [type(e) for e in errors] == [zr4dido.NoDaemon]
    with pytest.raises(zr4dido.NoDaemon):
        watcher.get()


class FakeDaemon:
    """Answers every request line with `answer` (bytes; None: never answers)
    and closes the connection after an answer that does not end a line, on a
    socket of a temporary folder; each connection (a monitor's too) in a
    thread of its own."""

    def __init__(self, answer: bytes | None) -> None:
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "fake.sock")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen()
        self.server.settimeout(10)
        self.answer = answer
        self.connections: list[socket.socket] = []
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.connections.append(conn)
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _serve(self, conn: socket.socket) -> None:
        conn.settimeout(10)
        try:
            while conn.recv(65536):
                if self.answer is not None:
                    conn.sendall(self.answer)
                    if not self.answer.endswith(b"\n"):
                        conn.shutdown(socket.SHUT_RDWR)
                        return
        except OSError:
            pass

    def close(self) -> None:
        self.server.shutdown(socket.SHUT_RDWR)  # wakes the accept
        self.server.close()
        self.threads[0].join(timeout=20)
        for conn in self.connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)  # wakes the thread's recv
            except OSError:
                pass
            conn.close()
        for thread in self.threads:
            thread.join(timeout=20)
        self.dir.cleanup()


GARBAGE = [
    ("not json", b"hello\n", zr4dido.Error, "not a line of the daemon's protocol"),
    ("not an object", b"[1,2]\n", zr4dido.Error, "not a reply or event"),
    ("no id", b'{"ok":true}\n', zr4dido.Error, "a reply to no request"),
    ("another id", b'{"ok":true,"id":99}\n', zr4dido.Error, "a reply to no request"),
    ("no pins", b'{"ok":true,"id":1}\n', zr4dido.Error, "'pins' missing"),
    ("a bad pin", b'{"ok":true,"id":1,"pins":[{"pin":"x"}]}\n', zr4dido.Error, "'pin' missing"),
    ("an unknown code", b'{"ok":false,"id":1,"code":"odd","error":"what"}\n', zr4dido.Error, "what"),
    ("an error without text", b'{"ok":false,"id":1}\n', zr4dido.Error, "without code"),
    ("a known code", b'{"ok":false,"id":1,"code":"refused","error":"no"}\n', zr4dido.Refused, "no"),
    ("silence", None, zr4dido.Timeout, "no reply"),
    ("a half line and the end", b'{"ok":tr', zr4dido.NoDaemon, "closed the connection"),
    ("the end", b"", zr4dido.NoDaemon, "closed the connection"),
    ("an endless line", b"x" * (2 << 20) + b"\n", zr4dido.Error, "overlong"),
    ("nested too deep", b"[" * 100_000 + b"\n", zr4dido.Error, "not a line of the daemon's protocol"),
]


@pytest.mark.parametrize("answer,error,text", [g[1:] for g in GARBAGE], ids=[g[0] for g in GARBAGE])
def test_a_peer_that_does_not_speak_the_protocol(connect, answer, error, text):
    fake = FakeDaemon(answer)
    try:
        c = connect(fake.path, timeout=0.5)
        with pytest.raises(error) as raised:
            c.get()
        assert type(raised.value) is error
        assert text in raised.value.message
    finally:
        fake.close()


# An edge dated where no date can be: (call, answer to each request).
BAD_TIME = b'"pin":11,"edge":"rising","level":1,"count":1,"sec":99999999999999999,"nsec":0}\n'
EDGE_GARBAGE = [
    ("wait", lambda c: c.wait(11, "rising", timeout=1.0), b'{"ok":true,"id":1,' + BAD_TIME),
    ("monitor", lambda c: next(c.monitor([11])), b'{"ok":true,"id":1}\n{"event":"edge",' + BAD_TIME),
]


@pytest.mark.parametrize("call,answer", [g[1:] for g in EDGE_GARBAGE], ids=[g[0] for g in EDGE_GARBAGE])
def test_an_edge_out_of_range(connect, call, answer):
    fake = FakeDaemon(answer)
    try:
        c = connect(fake.path, timeout=0.5)
        with pytest.raises(zr4dido.Error) as raised:
            call(c)
        assert "a time out of range" in raised.value.message
    finally:
        fake.close()
