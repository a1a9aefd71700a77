"""The daemon's socket protocol: requests, replies, events and errors.

Both clients build their requests and read their replies here; they only
move the lines. A request is a `Call`: the JSON object to send and the
function that turns its reply into what the method returns.
"""

from __future__ import annotations

import datetime
import grp
import json
import os
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field, fields
from typing import Any, Generic, Literal, TypeVar, Union

DEFAULT_SOCKET = "/run/zr4-dido/zr4-didod.sock"


def socket_path(path: str | None) -> str:
    """The socket to use: `path`, else $ZR4DIDO_SOCKET, else DEFAULT_SOCKET."""
    return path or os.environ.get("ZR4DIDO_SOCKET") or DEFAULT_SOCKET


#: How long a call waits for its reply unless told otherwise, in seconds.
DEFAULT_TIMEOUT = 5.0

#: The daemon never sends a line this long; a peer that does is not the daemon.
MAX_LINE = 1 << 20

PinRef = Union[int, str]
"""A pin: its number (1 to 4, 11 to 14), that number as a string ("01"), or its configured name."""

Direction = Literal["in", "out"]
EdgeKind = Literal["rising", "falling", "both"]
Until = Literal["rising", "falling", "high", "low"]

T = TypeVar("T")


# --- errors ------------------------------------------------------------------------


class Error(Exception):
    """A request the daemon refused, or trouble talking to it.

    `code` is the protocol's error code (``bad_request``, ``unknown_pin``,
    ``refused``, ``timeout``, ``too_long``, ``busy``, ``busy_board``: the
    board lock was held by another program for seconds and the write was
    given up, nothing written), or ``no_daemon`` and
    ``protocol`` for faults of the connection itself; `message` says what
    went wrong.
    """

    code = "protocol"

    def __init__(self, message: str, code: str | None = None) -> None:
        super().__init__(message)
        self.message = message
        if code is not None:
            self.code = code

    def __str__(self) -> str:
        return f"{self.code}: {self.message}"


class BadRequest(Error):
    """A request the daemon could not take: a field of the wrong type or range, a pin named twice."""

    code = "bad_request"


class UnknownPin(Error):
    """A number that is no pin, or a name the daemon's configuration does not have."""

    code = "unknown_pin"


class Refused(Error):
    """A write to a pin that is not an output, or a port access that failed."""

    code = "refused"


class Timeout(Error):
    """A wait ran out of time, or the daemon did not answer within the client's timeout."""

    code = "timeout"


class TooLong(Error):
    """A request line longer than the daemon takes (4096 bytes)."""

    code = "too_long"


class Busy(Error):
    """The daemon serves as many clients as it allows; it closed this connection."""

    code = "busy"


class NoDaemon(Error):
    """No daemon to talk to: no socket, nobody listening, no permission, or the connection closed."""

    code = "no_daemon"


ERRORS: dict[str, type[Error]] = {
    cls.code: cls for cls in (BadRequest, UnknownPin, Refused, Timeout, TooLong, Busy, NoDaemon)
}


def error_from_reply(reply: Mapping[str, Any]) -> Error:
    code = reply.get("code")
    text = reply.get("error")
    if not isinstance(code, str) or not isinstance(text, str):
        return Error(f"an error reply without code or text: {reply!r}")
    return ERRORS.get(code, Error)(text, code)


def connect_error(path: str, error: OSError) -> NoDaemon:
    """NoDaemon for a failed connect, saying what to do about it."""
    if isinstance(error, PermissionError):
        hint = "members of the socket's group may use it"
        try:
            hint = f"join the group {grp.getgrgid(os.stat(path).st_gid).gr_name} to use it"
        except (OSError, KeyError):
            pass
        return NoDaemon(f"cannot connect to {path}: permission denied ({hint})")
    reason = os.strerror(error.errno) if error.errno else str(error)
    return NoDaemon(f"cannot connect to {path}: {reason} (is zr4-didod running?)")


def lost(path: str) -> NoDaemon:
    return NoDaemon(f"the daemon at {path} closed the connection")


# --- what the calls return -----------------------------------------------------------


def _repr(self: Any) -> str:
    """The dataclass's fields as repr shows them, leaving out the measured
    fields a pin does not have (None): an output, or an older daemon."""
    shown = (
        f"{f.name}={getattr(self, f.name)!r}"
        for f in fields(self)
        if not (f.name in _MEASURES and getattr(self, f.name) is None)
    )
    return f"{type(self).__name__}({', '.join(shown)})"


@dataclass(frozen=True)
class Pin:
    """One pin as the daemon's latest poll saw it."""

    pin: int
    """The pin number: 1 to 4 or 11 to 14."""
    name: str | None
    """The configured name, or None."""
    direction: Direction
    level: int
    """0 or 1."""
    pulses: int | None = field(default=None, kw_only=True)
    """The pin's pulse counter (its configured pulse_edge), 0 to 2**32-1 and
    wrapping, kept by the daemon across restarts; None from a daemon that
    does not count pulses."""
    frequency_hz: float | None = field(default=None, kw_only=True)
    """Inputs: rising edges per second over the pin's gate_ms (0 once none
    has come for two gates); None for an output."""
    high_ms: int | None = field(default=None, kw_only=True)
    """Inputs: how long the last complete cycle was high (0 before one); None for an output."""
    low_ms: int | None = field(default=None, kw_only=True)
    """Inputs: how long the last complete cycle was low (0 before one); None for an output."""
    latched: bool | None = field(default=None, kw_only=True)
    """Inputs: whether the pin's latch_edge has come since the latch was last
    cleared (unlatch()); None for an output."""

    __repr__ = _repr


#: The measured fields a pin, a status pin or an edge may carry, and their types.
_MEASURES: dict[str, type | tuple[type, ...]] = {
    "pulses": int,
    "frequency_hz": (int, float),
    "high_ms": int,
    "low_ms": int,
    "latched": bool,
}


@dataclass(frozen=True)
class PinStatus(Pin):
    """A pin in `Status`: `Pin` and the pin's edge count since the daemon started."""

    edges: int

    __repr__ = _repr


@dataclass(frozen=True)
class Edge:
    """An edge of a pin (from `monitor` or `wait`), or, from a `wait` for a
    level that held already, just the pin and its level (then `edge`,
    `count`, `time` and `time_ns` are None)."""

    pin: int
    name: str | None
    edge: Literal["rising", "falling"] | None
    level: int
    count: int | None
    """The pin's edge count with this edge."""
    time: datetime.datetime | None
    """When the daemon's poll first saw the new level: a timezone-aware
    datetime in UTC, to the microsecond. It is the instant that the daemon,
    MQTT and the web panel's event stream write as RFC 3339 text
    ("2026-12-15T19:42:15.123456789Z"); ``edge.time.isoformat()`` gives it
    to the microsecond, with ``+00:00`` for ``Z``."""
    time_ns: int | None
    """The same instant in nanoseconds since the epoch: all the digits the daemon sent."""
    pulses: int | None = field(default=None, kw_only=True)
    """The pin's pulse counter with this edge (as Pin.pulses)."""
    frequency_hz: float | None = field(default=None, kw_only=True)
    """Inputs: the pin's frequency with this edge (as Pin.frequency_hz)."""
    high_ms: int | None = field(default=None, kw_only=True)
    low_ms: int | None = field(default=None, kw_only=True)
    latched: bool | None = field(default=None, kw_only=True)
    """Inputs: the latch with this edge (as Pin.latched)."""

    __repr__ = _repr


@dataclass(frozen=True)
class Status:
    """The daemon's `status`: version, process, poll period, clients and pins.

    `extra` keeps the fields of the reply that this module does not name,
    so that a newer daemon's counters are still at hand.
    """

    version: str
    pid: int
    uptime_ms: int
    poll_ms: int
    clients: int
    max_clients: int
    pins: list[PinStatus]
    extra: dict[str, Any] = field(default_factory=dict)


# --- reading replies ---------------------------------------------------------------


def _field(obj: Mapping[str, Any], key: str, kind: type | tuple[type, ...], optional: bool = False) -> Any:
    value = obj.get(key)
    if value is None and optional:
        return None
    # bool is an int to Python, never to the protocol.
    if not isinstance(value, kind) or (isinstance(value, bool) and kind is not bool):
        raise Error(f"field {key!r} missing or of the wrong type in {obj!r}")
    return value


def _measures(obj: Mapping[str, Any]) -> dict[str, Any]:
    """The measured fields `obj` carries (each optional)."""
    values = {key: _field(obj, key, kind, optional=True) for key, kind in _MEASURES.items()}
    if values["frequency_hz"] is not None:
        values["frequency_hz"] = float(values["frequency_hz"])
    return values


def _pin(obj: Any, cls: type[Pin] = Pin) -> Any:
    if not isinstance(obj, dict):
        raise Error(f"a pin that is not an object: {obj!r}")
    values = {
        "pin": _field(obj, "pin", int),
        "name": _field(obj, "name", str, optional=True),
        "direction": _field(obj, "direction", str),
        "level": _field(obj, "level", int),
    }
    if cls is PinStatus:
        values["edges"] = _field(obj, "edges", int)
    return cls(**values, **_measures(obj))


def _pins(reply: Mapping[str, Any], cls: type[Pin] = Pin) -> list[Any]:
    return [_pin(p, cls) for p in _field(reply, "pins", list)]


def _edge(obj: Mapping[str, Any]) -> Edge:
    sec = _field(obj, "sec", int, optional=True)
    nsec = _field(obj, "nsec", int, optional=True)
    time = time_ns = None
    if sec is not None and nsec is not None:
        time_ns = sec * 1_000_000_000 + nsec
        try:
            time = datetime.datetime.fromtimestamp(sec, datetime.timezone.utc) + datetime.timedelta(
                microseconds=nsec // 1000
            )
        except (OverflowError, OSError, ValueError):
            raise Error(f"an edge at a time out of range: {obj!r}") from None
    return Edge(
        pin=_field(obj, "pin", int),
        name=_field(obj, "name", str, optional=True),
        edge=_field(obj, "edge", str, optional=True),
        level=_field(obj, "level", int),
        count=_field(obj, "count", int, optional=True),
        time=time,
        time_ns=time_ns,
        **_measures(obj),
    )


_STATUS_FIELDS = {"version": str, "pid": int, "uptime_ms": int, "poll_ms": int, "clients": int, "max_clients": int}


def _status(reply: Mapping[str, Any]) -> Status:
    known = {key: _field(reply, key, kind) for key, kind in _STATUS_FIELDS.items()}
    extra = {k: v for k, v in reply.items() if k not in _STATUS_FIELDS and k not in ("ok", "id", "pins")}
    return Status(**known, pins=_pins(reply, PinStatus), extra=extra)


def _nothing(reply: Mapping[str, Any]) -> None:
    return None


def _one_pin(reply: Mapping[str, Any]) -> Pin:
    pins: list[Pin] = _pins(reply)
    if len(pins) != 1:
        raise Error(f"one pin asked for, {len(pins)} given: {reply!r}")
    return pins[0]


# --- requests --------------------------------------------------------------------------


@dataclass(frozen=True)
class Call(Generic[T]):
    """A request to send and how to read its reply.

    `reply_wait` is how long the reply may take on the daemon's side (the
    wait's own time limit), which the client adds to its timeout; None:
    as long as it takes. `writes`: the request drives outputs, so a call
    that gives up on it closes the connection (see Session.gave_up).
    """

    request: dict[str, Any]
    parse: Callable[[Mapping[str, Any]], T]
    reply_wait: float | None = 0.0
    writes: bool = False


def _ms(seconds: float, what: str) -> int:
    if seconds < 0:
        raise ValueError(f"{what} must not be negative")
    return round(seconds * 1000)


def _level(value: int | bool) -> int:
    return int(value) if isinstance(value, bool) else value


def get(pin: PinRef | Iterable[PinRef] | None) -> Call[Any]:
    if pin is None:
        return Call({"cmd": "get"}, _pins)
    if isinstance(pin, (int, str)):
        return Call({"cmd": "get", "pins": [pin]}, _one_pin)
    return Call({"cmd": "get", "pins": list(pin)}, _pins)


def set_levels(levels: Mapping[PinRef, int | bool], named: Mapping[str, int | bool]) -> Call[None]:
    pins = [{"pin": p, "level": _level(v)} for p, v in (*levels.items(), *named.items())]
    return Call({"cmd": "set", "pins": pins}, _nothing, writes=True)


def mode(pin: PinRef, direction: Direction, level: int | bool | None) -> Call[None]:
    entry: dict[str, Any] = {"pin": pin, "direction": direction}
    if level is not None:
        entry["level"] = _level(level)
    return Call({"cmd": "mode", "pins": [entry]}, _nothing, writes=True)


def pulse(pin: PinRef, level: int | bool, ms: int) -> Call[None]:
    return Call({"cmd": "pulse", "pin": pin, "level": _level(level), "ms": ms}, _nothing, writes=True)


def lease(ms: int) -> Call[None]:
    return Call({"cmd": "lease", "ms": ms}, _nothing)


def wait(pin: PinRef, until: Until, timeout: float | None) -> Call[Edge]:
    request: dict[str, Any] = {"cmd": "wait", "pin": pin, "until": until}
    if timeout is None:
        return Call(request, _edge, None)
    request["timeout_ms"] = _ms(timeout, "timeout")
    return Call(request, _edge, timeout)


def mon(pins: PinRef | Iterable[PinRef] | None, edge: EdgeKind) -> Call[None]:
    request: dict[str, Any] = {"cmd": "mon", "edge": edge}
    if pins is not None:
        request["pins"] = [pins] if isinstance(pins, (int, str)) else list(pins)
    return Call(request, _nothing)


def _the_pin(reply: Mapping[str, Any]) -> Pin:
    """The pin a reply carries as its own fields (preset, unlatch)."""
    pin: Pin = _pin(reply)
    return pin


def preset(pin: PinRef, pulses: int) -> Call[Pin]:
    if isinstance(pulses, bool) or not 0 <= pulses <= 0xFFFFFFFF:
        raise ValueError("pulses must be 0 to 4294967295")
    return Call({"cmd": "preset", "pin": pin, "pulses": pulses}, _the_pin)


def unlatch(pin: PinRef) -> Call[Pin]:
    return Call({"cmd": "unlatch", "pin": pin}, _the_pin)


def status() -> Call[Status]:
    return Call({"cmd": "status"}, _status)


# --- the lines on the wire -------------------------------------------------------------


def encode(call: Call[Any], ident: int) -> bytes:
    return json.dumps({**call.request, "id": ident}, separators=(",", ":")).encode() + b"\n"


def decode(line: bytes) -> dict[str, Any]:
    """One line from the daemon as an object: a reply (with ok) or an event."""
    try:
        message = json.loads(line)
    except (ValueError, RecursionError):  # UnicodeDecodeError is a ValueError; RecursionError: nested too deep
        raise Error(f"not a line of the daemon's protocol: {line[:200]!r}") from None
    if not isinstance(message, dict) or not (isinstance(message.get("ok"), bool) or "event" in message):
        raise Error(f"not a reply or event of the daemon's protocol: {line[:200]!r}")
    return message


def event(message: Mapping[str, Any]) -> Edge | None:
    """The edge an event line reports, or None when the line is a reply."""
    if "ok" in message:
        return None
    if message.get("event") != "edge":
        raise Error(f"an event of an unknown kind: {message!r}")
    return _edge(message)


class Session:
    """The requests of one connection waiting for their replies.

    Replies carry the id of their request; an error the daemon sends
    without one (too_long, whose request it could not read, or busy, sent
    on connecting) belongs to the oldest request still waiting, as the
    daemon answers in order.
    """

    def __init__(self) -> None:
        self._next = 0
        self.waiting: dict[int, Call[Any]] = {}

    def start(self, call: Call[Any]) -> tuple[int, bytes]:
        self._next += 1
        self.waiting[self._next] = call
        return self._next, encode(call, self._next)

    def forget(self, ident: int) -> None:
        self.waiting.pop(ident, None)

    def gave_up(self, ident: int) -> bool:
        """True when a request that drives outputs has had no reply: a call
        that leaves now gives it up, and closes the connection so that the
        daemon drops the write if it is still waiting for the board lock
        (it never lands later)."""
        call = self.waiting.get(ident)
        return call is not None and call.writes

    def reply(self, message: Mapping[str, Any]) -> tuple[int, Any | Error] | None:
        """(id, result or Error) of the request a reply answers, (-1, Busy)
        for a busy with no request waiting, None for a reply to a request no
        longer waited for."""
        oldest = next(iter(self.waiting), -1)
        ident = message.get("id")
        if ident is None and message["ok"] is False:
            self.waiting.pop(oldest, None)  # answered
            return oldest, error_from_reply(message)
        if not isinstance(ident, int) or isinstance(ident, bool) or not 0 < ident <= self._next:
            return oldest, Error(f"a reply to no request of this client: {message!r}")
        call = self.waiting.pop(ident, None)
        if call is None:
            return None
        if message["ok"] is not True:
            return ident, error_from_reply(message)
        try:
            return ident, call.parse(message)
        except Error as error:
            return ident, error
