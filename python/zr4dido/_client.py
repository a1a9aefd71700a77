"""The blocking client."""

from __future__ import annotations

import collections
import socket
import time
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, TypeVar, overload

from . import _protocol as p
from ._protocol import Direction, Edge, EdgeKind, Pin, PinRef, Status, Until

T = TypeVar("T")


class _Connection:
    """One socket to the daemon, read line by line with a deadline on every read."""

    def __init__(self, path: str, timeout: float) -> None:
        self.path = path
        self.timeout = timeout
        self.session = p.Session()
        self.events: collections.deque[Edge] = collections.deque()
        self.given_up = False  # closed after a write given up: the client needs a new one
        self._buffer = bytearray()
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        self._sock.settimeout(timeout)
        try:
            self._sock.connect(path)
        except OSError as error:
            self._sock.close()
            raise p.connect_error(path, error) from None

    def close(self) -> None:
        self._sock.close()

    def _line(self, deadline: float | None) -> bytes:
        while True:
            end = self._buffer.find(b"\n")
            if end >= 0:
                line = bytes(self._buffer[:end])
                del self._buffer[: end + 1]
                return line
            if len(self._buffer) > p.MAX_LINE:
                raise p.Error(f"an overlong line from {self.path}")
            if deadline is None:
                self._sock.settimeout(None)
            else:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise p.Timeout(f"no reply from {self.path} in time")
                self._sock.settimeout(left)
            try:
                chunk = self._sock.recv(65536)
            except TimeoutError:
                raise p.Timeout(f"no reply from {self.path} in time") from None
            except OSError:
                chunk = b""
            if not chunk:
                raise p.lost(self.path)
            self._buffer += chunk

    def message(self, deadline: float | None) -> dict[str, Any]:
        """The next line that is not empty, decoded."""
        while True:
            line = self._line(deadline).rstrip(b"\r")
            if line:
                return p.decode(line)

    def call(self, call: p.Call[T]) -> T:
        ident, data = self.session.start(call)
        try:
            try:
                self._sock.settimeout(self.timeout)
                self._sock.sendall(data)
            except TimeoutError:
                raise p.Timeout(f"{self.path} took no request in time") from None
            except OSError:
                pass  # closed on us: what it said before (busy?) is still to be read
            deadline = None if call.reply_wait is None else time.monotonic() + self.timeout + call.reply_wait
            while True:
                message = self.message(deadline)
                edge = p.event(message)
                if edge is not None:
                    self.events.append(edge)
                    continue
                answered = self.session.reply(message)
                if answered is None:
                    continue
                done, result = answered
                if done == ident:
                    if isinstance(result, p.Error):
                        raise result
                    return result  # type: ignore[no-any-return]
        finally:
            if self.session.gave_up(ident):  # timed out, interrupted
                self.close()
                self.given_up = True
            self.session.forget(ident)


class Client:
    """A blocking connection to zr4-didod.

    Client(path="/run/zr4-dido/zr4-didod.sock", timeout=5.0) connects at
    once (NoDaemon when it cannot) and is closed by close() or at the end
    of a `with` block. Every call waits at most `timeout` seconds for its
    reply (a wait: its own timeout on top), else raises Timeout.

    A pin is given as its number (1 to 4, 11 to 14), the number as a
    string ("01") or its configured name. Errors are raised as the
    subclasses of zr4dido.Error named after the protocol's codes.

    A call that gives up on a request that drives outputs (set, mode,
    pulse) before its reply (Timeout, say, while another program holds the
    board lock, or an interrupt) closes the connection: the daemon then
    drops the write, which never lands later. Whether it was written
    before is not known; read the pins to see. The next call opens a new
    connection; a lease of the old one ends with it (the daemon drives the
    safe levels), so take it again.

    A client is for one thread at a time. monitor() runs on a connection
    of its own, so wait() and the other calls can be used while iterating
    over its edges.
    """

    def __init__(self, path: str | None = None, timeout: float = p.DEFAULT_TIMEOUT) -> None:
        self.path = p.socket_path(path)
        self.timeout = timeout
        self._connection = _Connection(self.path, timeout)

    def _call(self, call: p.Call[T]) -> T:
        if self._connection.given_up:
            self._connection = _Connection(self.path, self.timeout)
        return self._connection.call(call)

    def close(self) -> None:
        """Close the connection (and with it a lease: the daemon trips it)."""
        self._connection.close()

    def __enter__(self) -> Client:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @overload
    def get(self, pin: None = None) -> list[Pin]: ...

    @overload
    def get(self, pin: PinRef) -> Pin: ...

    @overload
    def get(self, pin: list[PinRef] | tuple[PinRef, ...]) -> list[Pin]: ...

    def get(self, pin: PinRef | list[PinRef] | tuple[PinRef, ...] | None = None) -> Pin | list[Pin]:
        """All eight pins in board order, one pin, or the pins given in that order,
        as the daemon's latest poll saw them."""
        return self._call(p.get(pin))  # type: ignore[no-any-return]

    def set(self, levels: Mapping[PinRef, int | bool] | None = None, /, **named: int | bool) -> None:
        """Drive outputs, all in one write: set({1: 1, "04": 0}), set(lamp=1).
        Refused as a whole, nothing written, when any of them is not an output."""
        self._call(p.set_levels(levels or {}, named))

    def mode(self, pin: PinRef, direction: Direction, level: int | bool | None = None) -> None:
        """Make a pin an input ("in") or an output ("out"). "out" without a level
        leaves an output as it is and makes an input an output driving low."""
        self._call(p.mode(pin, direction, level))

    def pulse(self, pin: PinRef, level: int | bool = 1, *, ms: int) -> None:
        """Drive an output to `level` now and back to the other level after `ms`
        (1 to 3,600,000). The daemon keeps the revert, even if this client goes;
        a later set, mode or pulse of the pin cancels it."""
        self._call(p.pulse(pin, level, ms))

    def lease(self, ms: int) -> None:
        """From now on, if this connection closes or sends nothing for `ms`
        (100 to 3,600,000), the daemon drives every output to its configured
        safe level. Any call renews it (call lease again to just renew);
        lease(0) ends it without a trip. A wait() on this client sends
        nothing while it waits: keep it shorter than the lease."""
        self._call(p.lease(ms))

    def wait(self, pin: PinRef, until: Until, timeout: float | None = None) -> Edge:
        """Wait for an edge ("rising", "falling") of the pin, or for its
        debounced level ("high", "low": at once if it holds already).
        Raises Timeout after `timeout` seconds; None waits for ever."""
        return self._call(p.wait(pin, until, timeout))

    def preset(self, pin: PinRef, pulses: int) -> Pin:
        """Set the pin's pulse counter to `pulses` (0 to 4,294,967,295; 0
        clears it), which the daemon keeps as it keeps the count; the pin as
        it is then."""
        return self._call(p.preset(pin, pulses))

    def unlatch(self, pin: PinRef) -> Pin:
        """Clear an input's latch; the pin as it is then. Refused for an output."""
        return self._call(p.unlatch(pin))

    def status(self) -> Status:
        """The daemon's version, process id, uptime, poll period, clients and pins with their edge counts."""
        return self._call(p.status())

    def monitor(
        self,
        pins: PinRef | Iterable[PinRef] | None = None,
        edge: EdgeKind = "both",
        idle_timeout: float | None = None,
    ) -> Iterator[Edge]:
        """Iterate over the edges of the pins (all eight by default) of the kind
        `edge` ("rising", "falling" or "both") as they happen.

        Runs on a connection of its own, opened here and closed when the
        iteration ends (a break, or close() of the iterator), so wait() and
        every other call of this client work meanwhile. Raises Timeout when
        no edge comes for `idle_timeout` seconds (None: no limit) and
        NoDaemon when the daemon goes away.
        """
        connection = _Connection(self.path, self.timeout)
        try:
            connection.call(p.mon(pins, edge))
        except BaseException:
            connection.close()
            raise
        return self._edges(connection, idle_timeout)

    @staticmethod
    def _edges(connection: _Connection, idle_timeout: float | None) -> Iterator[Edge]:
        try:
            while True:
                while connection.events:
                    yield connection.events.popleft()
                deadline = None if idle_timeout is None else time.monotonic() + idle_timeout
                try:
                    message = connection.message(deadline)
                except p.Timeout:
                    raise p.Timeout(f"no edge in {idle_timeout} s") from None
                edge = p.event(message)
                if edge is not None:
                    yield edge
        finally:
            connection.close()
