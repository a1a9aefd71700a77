"""The asyncio client."""

from __future__ import annotations

import asyncio
import contextlib
import socket
from collections.abc import Iterable, Mapping
from typing import Any, TypeVar, overload

from . import _protocol as p
from ._protocol import Direction, Edge, EdgeKind, Pin, PinRef, Status, Until

T = TypeVar("T")


class _Connection:
    """One socket to the daemon. A task reads it and hands each reply to the
    call waiting for it and each event to `events`; when the daemon goes
    away every waiting call, and the next event read, raise NoDaemon.

    The socket is used as it is, not through asyncio's streams: a daemon
    that refuses a client (busy) says so and closes, and a request written
    after that close must not cost the client the reason still waiting to be
    read (a stream transport drops it when a write fails)."""

    def __init__(self, path: str, timeout: float) -> None:
        self.path = path
        self.timeout = timeout
        self.session = p.Session()
        self.events: asyncio.Queue[Edge | p.Error] = asyncio.Queue()
        self.closed: p.Error | None = None
        self.given_up = False  # closed after a write given up: the client needs a new one
        self._futures: dict[int, asyncio.Future[Any]] = {}
        self._sock: socket.socket | None = None
        self._reader_task: asyncio.Task[None] | None = None
        # Requests go out one whole line after another, in order: the loop
        # keeps a single writer per socket, and a caller that gives up must
        # not leave half a line for the next request to follow.
        self._sends: set[asyncio.Task[None]] = set()
        self._last_send: asyncio.Task[None] | None = None

    async def open(self) -> None:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.setblocking(False)
        loop = asyncio.get_running_loop()
        try:
            await asyncio.wait_for(loop.sock_connect(sock, self.path), self.timeout)
        except OSError as error:
            sock.close()
            raise p.connect_error(self.path, error) from None
        except asyncio.TimeoutError:
            sock.close()
            raise p.NoDaemon(f"cannot connect to {self.path}: no answer in time") from None
        except BaseException:  # the caller gave up (cancelled) while connecting
            sock.close()
            raise
        self._sock = sock
        self._reader_task = loop.create_task(self._read(sock))

    def abort(self) -> None:
        """Close at once, from where nothing can be awaited."""
        sock, self._sock = self._sock, None
        try:
            for send in self._sends:
                send.cancel()
            if self._reader_task is not None:
                self._reader_task.cancel()
            if sock is not None:
                # The loop lets the socket go now, not when the cancelled
                # read and sends get their turn: it closes at once.
                loop = self._reader_task_loop()
                loop.remove_reader(sock)
                loop.remove_writer(sock)
        except RuntimeError:  # the loop is gone already
            pass
        if sock is not None:
            sock.close()

    def give_up(self) -> None:
        """Close at once after a call gave up on a write (Session.gave_up);
        calls still waiting here end with NoDaemon."""
        self.given_up = True
        if self.closed is None:
            self.closed = p.NoDaemon(f"the connection to {self.path} was closed: a write on it was given up")
            for ident in list(self._futures):
                self._deliver(ident, self.closed)
        self.abort()

    def _reader_task_loop(self) -> asyncio.AbstractEventLoop:
        if self._reader_task is None:
            raise RuntimeError("no loop")
        loop = self._reader_task.get_loop()
        if loop.is_closed():
            raise RuntimeError("the loop is closed")
        return loop

    async def close(self) -> None:
        for send in list(self._sends):
            send.cancel()
            with contextlib.suppress(asyncio.CancelledError, OSError):
                await send
        if self._reader_task is not None:
            self._reader_task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await self._reader_task
        sock, self._sock = self._sock, None
        if sock is not None:
            sock.close()

    def _deliver(self, ident: int, result: Any) -> None:
        future = self._futures.pop(ident, None)
        if future is None or future.done():
            return
        if isinstance(result, p.Error):
            future.set_exception(result)
        else:
            future.set_result(result)

    async def _read(self, sock: socket.socket) -> None:
        end: p.Error = p.lost(self.path)
        loop = asyncio.get_running_loop()
        buffer = bytearray()
        try:
            while True:
                newline = buffer.find(b"\n")
                if newline < 0 and len(buffer) <= p.MAX_LINE:
                    try:
                        chunk = await loop.sock_recv(sock, 65536)
                    except OSError:
                        break
                    if not chunk:
                        break
                    buffer += chunk
                    continue
                if newline < 0 or newline > p.MAX_LINE:
                    end = p.Error(f"an overlong line from {self.path}")
                    break
                line = bytes(buffer[:newline]).rstrip(b"\r")
                del buffer[: newline + 1]
                if not line:
                    continue
                try:
                    message = p.decode(line)
                    edge = p.event(message)
                except p.Error as error:
                    # Not the protocol: it answers the oldest call, if any,
                    # else ends the edges (of a monitor), as with Client.
                    if self._futures:
                        self._deliver(next(iter(self._futures)), error)
                    else:
                        self.events.put_nowait(error)
                    continue
                if edge is not None:
                    self.events.put_nowait(edge)
                    continue
                answered = self.session.reply(message)
                if answered is not None:
                    ident, result = answered
                    if ident == -1:
                        if isinstance(result, p.Busy):
                            end = result  # the daemon closes the connection next
                    else:
                        self._deliver(ident, result)
        finally:
            if self.closed is None:
                self.closed = end
            for ident in list(self._futures):
                self._deliver(ident, self.closed)
            self.events.put_nowait(self.closed)

    async def call(self, call: p.Call[T]) -> T:
        if self.closed is not None or self._sock is None:
            raise self.closed or p.lost(self.path)
        ident, data = self.session.start(call)
        future: asyncio.Future[T] = asyncio.get_running_loop().create_future()
        self._futures[ident] = future
        try:
            with contextlib.suppress(OSError):  # closed on us: the reader tells why
                await asyncio.shield(self._send(data))
            wait = None if call.reply_wait is None else self.timeout + call.reply_wait
            try:
                return await asyncio.wait_for(future, wait)
            except asyncio.TimeoutError:
                raise p.Timeout(f"no reply from {self.path} in time") from None
        finally:
            if self.session.gave_up(ident):  # timed out or cancelled
                self.give_up()
            self.session.forget(ident)
            self._futures.pop(ident, None)

    def _send(self, data: bytes) -> asyncio.Task[None]:
        loop = asyncio.get_running_loop()
        previous = self._last_send

        async def send() -> None:
            if previous is not None:
                await asyncio.wait([previous])  # its failure is its caller's
            if self._sock is not None:
                await loop.sock_sendall(self._sock, data)

        task = loop.create_task(send())
        self._last_send = task
        self._sends.add(task)
        task.add_done_callback(self._sends.discard)
        return task

    @property
    def waiting_for_wait(self) -> bool:
        return any(call.request["cmd"] == "wait" for call in self.session.waiting.values())


async def _connect(path: str, timeout: float) -> _Connection:
    connection = _Connection(path, timeout)
    await connection.open()
    return connection


class AsyncClient:
    """The asyncio twin of zr4dido.Client: the same methods as coroutines,
    and `async for edge in client.monitor(...)`.

        async with zr4dido.AsyncClient(path, timeout=5.0) as c:
            await c.set(lamp=1)

    (or `c = await AsyncClient(path).open()` ... `await c.close()`).
    Calls may run concurrently on one client: a wait() started while
    another wait of the same client is pending runs on a connection of its
    own (the daemon keeps one wait per connection), as does every
    monitor(); every other call shares the client's connection.

    A set, mode or pulse that gives up before its reply, by its Timeout or
    because it was cancelled (asyncio.wait_for, Task.cancel), closes the
    client's connection, as Client does: the daemon drops the write, which
    never lands later, and the next call opens a new connection. Calls of
    the client still waiting on the old connection end with NoDaemon, and
    its lease ends with it (the daemon drives the safe levels).
    """

    def __init__(self, path: str | None = None, timeout: float = p.DEFAULT_TIMEOUT) -> None:
        self.path = p.socket_path(path)
        self.timeout = timeout
        self._connection: _Connection | None = None
        self._reconnecting = asyncio.Lock()

    async def open(self) -> AsyncClient:
        """Connect (NoDaemon when that fails)."""
        if self._connection is None:
            self._connection = await _connect(self.path, self.timeout)
        return self

    async def close(self) -> None:
        """Close the connection (and with it a lease: the daemon trips it)."""
        if self._connection is not None:
            await self._connection.close()
            self._connection = None

    async def __aenter__(self) -> AsyncClient:
        return await self.open()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def _live(self) -> _Connection:
        """The client's connection: a new one in place of one closed after a write given up."""
        connection = self._connection
        if connection is not None and connection.given_up:
            async with self._reconnecting:  # one new connection for all the calls that need it
                if self._connection is connection:
                    fresh = await _connect(self.path, self.timeout)
                    if self._connection is connection:
                        self._connection = fresh
                    else:  # closed meanwhile
                        await fresh.close()
        if self._connection is None:
            raise p.NoDaemon(f"not connected to {self.path}: use `async with` or open()")
        return self._connection

    async def _call(self, call: p.Call[T]) -> T:
        return await (await self._live()).call(call)

    @overload
    async def get(self, pin: None = None) -> list[Pin]: ...

    @overload
    async def get(self, pin: PinRef) -> Pin: ...

    @overload
    async def get(self, pin: list[PinRef] | tuple[PinRef, ...]) -> list[Pin]: ...

    async def get(self, pin: PinRef | list[PinRef] | tuple[PinRef, ...] | None = None) -> Pin | list[Pin]:
        """As Client.get."""
        return await self._call(p.get(pin))

    async def set(self, levels: Mapping[PinRef, int | bool] | None = None, /, **named: int | bool) -> None:
        """As Client.set."""
        await self._call(p.set_levels(levels or {}, named))

    async def mode(self, pin: PinRef, direction: Direction, level: int | bool | None = None) -> None:
        """As Client.mode."""
        await self._call(p.mode(pin, direction, level))

    async def pulse(self, pin: PinRef, level: int | bool = 1, *, ms: int) -> None:
        """As Client.pulse."""
        await self._call(p.pulse(pin, level, ms))

    async def lease(self, ms: int) -> None:
        """As Client.lease; a wait() pending on the client's own connection
        sends nothing meanwhile, but the client's other calls renew it."""
        await self._call(p.lease(ms))

    async def preset(self, pin: PinRef, pulses: int) -> Pin:
        """As Client.preset."""
        return await self._call(p.preset(pin, pulses))

    async def unlatch(self, pin: PinRef) -> Pin:
        """As Client.unlatch."""
        return await self._call(p.unlatch(pin))

    async def status(self) -> Status:
        """As Client.status."""
        return await self._call(p.status())

    async def wait(self, pin: PinRef, until: Until, timeout: float | None = None) -> Edge:
        """As Client.wait. Several waits of one client may be pending at once."""
        call = p.wait(pin, until, timeout)
        if self._connection is None or not self._connection.waiting_for_wait:
            return await self._call(call)
        extra = await _connect(self.path, self.timeout)
        try:
            return await extra.call(call)
        finally:
            await extra.close()

    def monitor(
        self,
        pins: PinRef | Iterable[PinRef] | None = None,
        edge: EdgeKind = "both",
        idle_timeout: float | None = None,
    ) -> Monitor:
        """As Client.monitor: `async for edge in client.monitor([11])`, on a
        connection of its own. See Monitor for when it starts and ends."""
        return Monitor(self.path, self.timeout, p.mon(pins, edge), idle_timeout)


class Monitor:
    """The edges of AsyncClient.monitor(), an async iterator.

    The monitor starts (connects and asks for the edges) at the first
    `async for` step, at `async with`, or at `await start()`, and ends at
    aclose(), at the end of the `async with` block, or when it is
    garbage-collected (after a `break` out of `async for`, say). Edges
    that happen before it starts are not seen.
    """

    def __init__(self, path: str, timeout: float, call: p.Call[None], idle_timeout: float | None) -> None:
        self._connection = _Connection(path, timeout)
        self._call = call
        self._idle_timeout = idle_timeout
        self._started = False

    async def start(self) -> Monitor:
        """Connect and ask for the edges (once; later calls do nothing)."""
        if not self._started:
            self._started = True
            try:
                await self._connection.open()
                await self._connection.call(self._call)
            except BaseException:
                await self.aclose()
                raise
        return self

    async def aclose(self) -> None:
        await self._connection.close()

    def __del__(self) -> None:
        self._connection.abort()

    async def __aenter__(self) -> Monitor:
        return await self.start()

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def __aiter__(self) -> Monitor:
        return self

    async def __anext__(self) -> Edge:
        await self.start()
        try:
            item = await asyncio.wait_for(self._connection.events.get(), self._idle_timeout)
        except asyncio.TimeoutError:
            raise p.Timeout(f"no edge in {self._idle_timeout} s") from None
        if isinstance(item, p.Error):
            self._connection.events.put_nowait(item)  # and at every later step
            raise item
        return item
