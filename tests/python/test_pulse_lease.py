"""pulse() and lease() of both clients against the daemon: the daemon keeps
the pulse's revert and trips the lease to the configured safe levels
(01 safe 0, 02 safe 1, 03 hold)."""

from __future__ import annotations

import time

import pytest

import zr4dido


def test_pulse_reverts_even_after_the_client_is_gone(board, connect):
    watcher = connect(board.socket)
    c = connect(board.socket)
    c.pulse("lamp", level=1, ms=400)
    assert c.get(1).level == 1
    c.close()
    # The level, not the edge: the revert may come before the wait.
    edge = watcher.wait(1, "low", timeout=5.0)
    assert (edge.pin, edge.level) == (1, 0)
    assert board.show()[1] == ("out", 0)


def test_pulse_low(board, connect):
    c = connect(board.socket)
    c.set({4: 1})
    c.pulse(4, level=0, ms=200)
    assert c.get(4).level == 0
    assert c.wait(4, "high", timeout=5.0).level == 1  # the level: the revert may come before the wait


PULSE_ERRORS = [
    ((11,), {"level": 1, "ms": 100}, zr4dido.Refused),  # not an output
    ((1,), {"level": 1, "ms": 0}, zr4dido.BadRequest),
    ((1,), {"level": 1, "ms": 3_600_001}, zr4dido.BadRequest),
    ((1,), {"level": 2, "ms": 100}, zr4dido.BadRequest),
    (("nosuchpin",), {"level": 1, "ms": 100}, zr4dido.UnknownPin),
]


@pytest.mark.parametrize("args,kwargs,error", PULSE_ERRORS)
def test_pulse_errors(board, connect, args, kwargs, error):
    c = connect(board.socket)
    with pytest.raises(error):
        c.pulse(*args, **kwargs)
    assert board.show()[1] == ("out", 0)


def drive_away_from_safe(c) -> None:
    c.set({1: 1, 2: 0, 3: 1})


def test_a_silent_lease_trips_to_the_safe_levels(board, connect):
    c = connect(board.socket)
    drive_away_from_safe(c)
    c.lease(300)
    watcher = connect(board.socket)
    assert watcher.wait("fan", "high", timeout=5.0).level == 1
    assert [p.level for p in watcher.get([1, 2, 3])] == [0, 1, 1]


def test_closing_the_client_trips_its_lease(board, connect):
    c = connect(board.socket)
    drive_away_from_safe(c)
    c.lease(60_000)
    watcher = connect(board.socket)
    c.close()
    assert watcher.wait(1, "low", timeout=5.0).level == 0
    assert [p.level for p in watcher.get([1, 2, 3])] == [0, 1, 1]


def test_renewed_and_ended_leases_do_not_trip(board, connect):
    c = connect(board.socket)
    drive_away_from_safe(c)
    c.lease(1000)
    for _ in range(4):  # calls within the lease renew it: 1.2 s in all
        time.sleep(0.3)
        c.get(1)
    c.lease(0)
    time.sleep(1.2)
    assert [p.level for p in c.get([1, 2, 3])] == [1, 0, 1]


@pytest.mark.parametrize("ms", [-1, 99, 3_600_001])
def test_lease_out_of_range(board, connect, ms):
    c = connect(board.socket)
    with pytest.raises(zr4dido.BadRequest):
        c.lease(ms)
