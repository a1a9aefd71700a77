"""zr4dido: the ZR4 board's digital I/O lines from Python, through zr4-didod.

A client of the daemon's socket protocol (zr4-didod(8)), for members of the
socket's group: no root, no compiler, nothing but the standard library.

    import zr4dido
    with zr4dido.Client() as c:              # or Client(path=..., timeout=5.0)
        c.get()                              # [Pin(pin=1, ...), ...] in board order
        c.get("door")                        # Pin(pin=11, name='door', direction='in', level=1)
        c.set({1: 1, "04": 0})               # several outputs in one write
        c.set(lamp=1)                        # by configured name
        c.mode(12, "out", level=1)
        c.pulse(1, level=1, ms=500)          # the daemon reverts it after 500 ms
        c.wait(11, "rising", timeout=5.0)    # Edge, or raises zr4dido.Timeout
        for edge in c.monitor([11], edge="both"):
            print(edge.pin, edge.edge, edge.time)   # time: a datetime in UTC

An Edge's `time` is a timezone-aware datetime in UTC (to the microsecond)
and `time_ns` the same instant in nanoseconds since the epoch: the instant
the daemon, MQTT and the web panel's event stream write as RFC 3339 text,
e.g. "2026-12-15T19:42:15.123456789Z".

AsyncClient has the same methods as coroutines (`async with`, and
`async for edge in c.monitor(...)`).

Pins are numbers (1 to 4, 11 to 14), those numbers as strings ("01") or
configured names. Every error is a zr4dido.Error with `code` and `message`;
the subclasses BadRequest, UnknownPin, Refused, Timeout, TooLong and Busy
are the protocol's codes, NoDaemon means there is no daemon to talk to (no
socket, nobody listening, no permission, or the connection closed, which
also ends any call still waiting).

A set, mode or pulse that gives up before its reply (Timeout, an
interrupt, a cancelled AsyncClient call) closes the connection, so that the
daemon drops the write still waiting for the board lock: it never lands
later. The next call opens a new connection (a lease ends with the old one).
"""

from ._aio import AsyncClient, Monitor
from ._client import Client
from ._protocol import (
    DEFAULT_SOCKET,
    DEFAULT_TIMEOUT,
    BadRequest,
    Busy,
    Edge,
    Error,
    NoDaemon,
    Pin,
    PinStatus,
    Refused,
    Status,
    Timeout,
    TooLong,
    UnknownPin,
)

__all__ = [
    "AsyncClient",
    "BadRequest",
    "Busy",
    "Client",
    "DEFAULT_SOCKET",
    "DEFAULT_TIMEOUT",
    "Edge",
    "Error",
    "Monitor",
    "NoDaemon",
    "Pin",
    "PinStatus",
    "Refused",
    "Status",
    "Timeout",
    "TooLong",
    "UnknownPin",
]
