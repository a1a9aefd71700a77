"""Both clients, blocking and asyncio (the `connect` fixture), against
zr4-didod under vboard: every method, every error class, waits and their
timeouts, monitors catching edges flipped with vboard --pin."""

from __future__ import annotations

import datetime
import json
import re
import socket
import time

import pytest
from conftest import PINS, Later, read_by_daemon, wait_for

import zr4dido


def test_get_all_pins_in_board_order(board, connect):
    c = connect(board.socket)
    pins = c.get()
    assert [p.pin for p in pins] == PINS
    assert all(isinstance(p, zr4dido.Pin) for p in pins)
    assert {p.pin: p.name for p in pins if p.name} == {1: "lamp", 2: "fan", 11: "door"}
    assert [p.direction for p in pins] == ["out"] * 4 + ["in"] * 4
    assert [p.level for p in pins] == [0] * 8


@pytest.mark.parametrize("ref", [11, "11", "door"])
def test_get_one_pin_by_number_string_or_name(board, connect, ref):
    board.pin("11=1")
    c = connect(board.socket)
    assert wait_for(lambda: c.get(ref).level == 1)
    pin = c.get(ref)
    assert (pin.pin, pin.name, pin.direction, pin.level) == (11, "door", "in", 1)
    assert pin.latched is not None, "an input carries its measures"


def test_get_several_pins_in_the_order_given(board, connect):
    c = connect(board.socket)
    assert [(p.pin, p.name) for p in c.get([12, "lamp", "04"])] == [(12, None), (1, "lamp"), (4, None)]


def test_set_by_mapping_and_by_name(board, connect):
    c = connect(board.socket)
    c.set({1: 1, "04": 1, 3: True})
    assert {n: board.show()[n] for n in (1, 3, 4)} == {1: ("out", 1), 3: ("out", 1), 4: ("out", 1)}
    c.set({"04": 0}, lamp=0, fan=1)
    assert {n: board.show()[n] for n in (1, 2, 4)} == {1: ("out", 0), 2: ("out", 1), 4: ("out", 0)}
    assert [p.level for p in c.get([1, 2, 4])] == [0, 1, 0]  # the daemon reads back after a write


def test_mode_in_and_out(board, connect):
    c = connect(board.socket)
    c.mode(12, "out", level=1)
    c.mode(13, "out")
    c.mode(4, "in")
    shown = board.show()
    assert (shown[12], shown[13], shown[4]) == (("out", 1), ("out", 0), ("in", 0))
    assert [(p.direction, p.level) for p in c.get([12, 13, 4])] == [("out", 1), ("out", 0), ("in", 0)]


# (call, arguments, error class): every code the daemon answers a request with.
ERRORS = [
    ("get", (99,), zr4dido.UnknownPin),
    ("get", ("nosuchpin",), zr4dido.UnknownPin),
    ("set", ({11: 1},), zr4dido.Refused),
    ("set", ({1: 1, "door": 1},), zr4dido.Refused),  # as a whole: 01 stays low
    ("set", ({1: 2},), zr4dido.BadRequest),
    ("mode", (12, "sideways"), zr4dido.BadRequest),
    ("wait", (11, "sometime"), zr4dido.BadRequest),
    ("set", ({1: 1, "lamp": 1},), zr4dido.BadRequest),  # a pin named twice
    ("get", ("x" * 5000,), zr4dido.TooLong),
]


@pytest.mark.parametrize("method,args,error", ERRORS, ids=[f"{e[0]}-{e[2].__name__}" for e in ERRORS])
def test_errors_are_raised_by_their_class_and_the_connection_goes_on(board, connect, method, args, error):
    c = connect(board.socket)
    with pytest.raises(error) as raised:
        getattr(c, method)(*args)
    assert isinstance(raised.value, zr4dido.Error)
    assert raised.value.code == error.code
    assert raised.value.message and raised.value.code in str(raised.value)
    assert board.show()[1] == ("out", 0)
    assert len(c.get()) == 8


# (method, arguments): each request that drives an output, with 01 (an
# output driving low) as its pin.
WRITES = [
    ("set", ({1: 1},), {}),
    ("mode", (1, "in"), {}),
    ("pulse", ("lamp",), {"level": 1, "ms": 60_000}),
]


@pytest.mark.parametrize("method,args,kwargs", WRITES, ids=[w[0] for w in WRITES])
def test_a_write_given_up_never_lands_later(board, connect, method, args, kwargs):
    # Another program holds the board lock for longer than the client waits.
    # The client gives up on its write, and closes the connection, so the
    # daemon drops the write still waiting for the lock.
    c = connect(board.socket, timeout=1.0)
    with board.lock_held(2.5):
        with pytest.raises(zr4dido.Timeout):
            getattr(c, method)(*args, **kwargs)
    # The daemon serves writes in the order they came: when a later one is
    # done, the given-up one would have been too.
    with zr4dido.Client(board.socket) as other:
        other.set({4: 1})
        assert [(p.direction, p.level) for p in other.get([1, 4])] == [("out", 0), ("out", 1)]
    assert board.show()[1] == ("out", 0)
    # The client goes on, on a new connection.
    assert c.get(1).level == 0
    c.set(lamp=1)
    assert board.show()[1] == ("out", 1)


def test_wait_for_a_level_that_holds_returns_at_once(board, connect):
    board.flip("11=1")
    c = connect(board.socket)
    edge = c.wait("door", "high", timeout=5.0)
    assert (edge.pin, edge.name, edge.level) == (11, "door", 1)
    assert edge.edge is None and edge.count is None and edge.time is None and edge.time_ns is None


def test_wait_for_an_edge(board, connect):
    c = connect(board.socket)
    before = next(p.edges for p in c.status().pins if p.pin == 11)

    def flip_once_the_wait_is_read() -> None:
        assert wait_for(lambda: read_by_daemon(c), 10), "the wait never reached the daemon"
        board.pin("11=1")

    flip = Later(0.1, flip_once_the_wait_is_read)
    edge = c.wait(11, "rising", timeout=10.0)
    flip.join()
    assert (edge.pin, edge.name, edge.edge, edge.level, edge.count) == (11, "door", "rising", 1, before + 1)
    now = datetime.datetime.now(datetime.timezone.utc)
    assert edge.time.tzinfo == datetime.timezone.utc
    assert abs((now - edge.time).total_seconds()) < 60
    assert abs(edge.time_ns / 1e9 - edge.time.timestamp()) < 1e-5


def test_edge_time_is_the_instant_the_daemon_sends_as_rfc3339(board, connect):
    # The daemon's own event for the same edge, read from a raw connection.
    raw = socket.socket(socket.AF_UNIX)
    raw.settimeout(10)
    raw.connect(board.socket)
    lines = raw.makefile("rb")
    raw.sendall(b'{"cmd":"mon","pins":[11],"edge":"rising"}\n')
    assert json.loads(lines.readline()) == {"ok": True}
    c = connect(board.socket)
    flip = Later(0.3, lambda: board.pin("11=1"))
    edge = c.wait(11, "rising", timeout=10.0)
    flip.join()
    event = json.loads(lines.readline())
    raw.close()
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z", event["time"]), event
    assert edge.count == event["count"]
    assert isinstance(edge.time, datetime.datetime) and edge.time.tzinfo == datetime.timezone.utc
    # The datetime holds microseconds: the text's first six digits.
    assert edge.time == datetime.datetime.fromisoformat(event["time"][:26] + "+00:00")
    assert edge.time_ns == event["sec"] * 1_000_000_000 + event["nsec"]
    assert str(edge.time_ns)[-9:] == event["time"][20:29]


@pytest.mark.parametrize("until", ["rising", "low", "falling"])
def test_wait_times_out(board, connect, until):
    board.flip("11=1")
    c = connect(board.socket)
    start = time.monotonic()
    with pytest.raises(zr4dido.Timeout) as raised:
        c.wait(11, until, timeout=0.3)
    assert raised.value.code == "timeout"
    assert time.monotonic() - start >= 0.25  # the daemon's timeout, not the client's
    assert c.get(11).level == 1  # and the connection goes on


def test_monitor_catches_edges_of_the_pins_named(board, connect):
    c = connect(board.socket)
    edges = c.monitor([11, 12], edge="both", idle_timeout=10.0)
    board.flip("13=1", "11=1", "12=1", "11=0")  # 13 not watched
    got = [next(edges) for _ in range(3)]
    assert [(e.pin, e.edge, e.level) for e in got] == [(11, "rising", 1), (12, "rising", 1), (11, "falling", 0)]
    assert got[2].count == got[0].count + 1
    assert got[0].time_ns <= got[1].time_ns <= got[2].time_ns
    # Other calls of the client work while its monitor runs.
    assert c.get(11).level == 0
    assert c.wait(12, "high", timeout=5.0).level == 1
    edges.close()


def test_monitor_of_one_kind_of_edge(board, connect):
    c = connect(board.socket)
    edges = c.monitor("door", edge="falling", idle_timeout=10.0)
    board.flip("11=1", "11=0")
    edge = next(edges)
    assert (edge.pin, edge.name, edge.edge, edge.level) == (11, "door", "falling", 0)
    edges.close()


def test_monitor_idle_timeout(board, connect):
    c = connect(board.socket)
    edges = c.monitor([14], idle_timeout=0.2)
    with pytest.raises(zr4dido.Timeout):
        next(edges)


def test_status(board, connect):
    c = connect(board.socket)
    before = {p.pin: p.edges for p in c.status().pins}
    board.flip("12=1")
    status = c.status()
    assert isinstance(status, zr4dido.Status)
    assert status.version == "1.00"
    assert status.pid > 1 and status.poll_ms == 10 and status.uptime_ms >= 0
    assert 1 <= status.clients <= status.max_clients
    assert [p.pin for p in status.pins] == PINS
    assert all(isinstance(p, zr4dido.PinStatus) for p in status.pins)
    after = {p.pin: p.edges for p in status.pins}
    assert after[12] == before[12] + 1 and after[13] == before[13]


def test_busy(board, connect):
    import socket

    c = connect(board.socket)
    others = []
    try:
        # The daemon serves 64 clients; c is one, and so is the fixture's.
        while len(others) < 63:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(board.socket)
            others.append(s)
        assert wait_for(lambda: c.status().clients == 64), c.status()
        with pytest.raises(zr4dido.Busy) as raised:
            connect(board.socket).get()
        assert raised.value.code == "busy"
    finally:
        for s in others:
            s.close()
    assert len(c.get()) == 8


def test_socket_from_the_environment(board, connect, monkeypatch):
    monkeypatch.setenv("ZR4DIDO_SOCKET", board.socket)
    assert [p.pin for p in connect(None).get()] == PINS
