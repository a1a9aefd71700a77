"""What only the asyncio client does: calls of one client running
concurrently (waits, a monitor and a set at once), and a monitor ended by
leaving `async for`."""

from __future__ import annotations

import asyncio
import json
import socket
import threading
import time

import pytest
from conftest import wait_for

import zr4dido


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


def test_waits_a_monitor_and_a_set_at_once(board):
    async def main():
        async with zr4dido.AsyncClient(board.socket) as c:
            # (`async with` returns once the daemon has confirmed the monitor.)
            async with c.monitor([1, 11, 12], edge="rising", idle_timeout=20.0) as edges:
                before = (await c.status()).clients
                # The first wait runs on the client's connection, where the
                # daemon reads it before the set below; the other two on
                # connections of their own, asked for before the set and
                # long before the flip.
                lamp = asyncio.ensure_future(c.wait("lamp", "rising", timeout=20.0))
                door = asyncio.ensure_future(c.wait("door", "rising", timeout=20.0))
                twelve = asyncio.ensure_future(c.wait(12, "high", timeout=20.0))

                async def connected() -> None:
                    while (await c.status()).clients < before + 2:
                        await asyncio.sleep(0.01)

                await asyncio.wait_for(connected(), 20)
                assert not (door.done() or twelve.done() or lamp.done())
                await c.set(lamp=1)  # while the waits are pending
                assert (await lamp).edge == "rising"
                await asyncio.to_thread(board.flip, "11=1", "12=1")
                got = await asyncio.gather(door, twelve)
                assert [(e.pin, e.level) for e in got] == [(11, 1), (12, 1)]
                seen = [await edges.__anext__() for _ in range(3)]
                assert [(e.pin, e.edge) for e in seen] == [(1, "rising"), (11, "rising"), (12, "rising")]
            assert [p.level for p in await c.get([1, 11, 12])] == [1, 1, 1]

    run(main())


def test_leaving_async_for_ends_the_monitor(board):
    async def main():
        async with zr4dido.AsyncClient(board.socket) as c:
            before = (await c.status()).clients
            # The flip comes once the daemon has confirmed the monitor: an
            # edge before that is not seen.
            edges = await c.monitor([13]).start()
            flip = asyncio.ensure_future(asyncio.to_thread(board.flip, "13=1"))
            async for edge in edges:
                assert (edge.pin, edge.edge) == (13, "rising")
                break
            del edges  # as if the loop had held the only reference: nothing ends the monitor but its going
            await flip
            return c, before

    c, before = run(main())
    with zr4dido.Client(board.socket) as other:
        # Only `other` is left of the three connections of main().
        assert wait_for(lambda: other.status().clients == before), (other.status().clients, before)


@pytest.mark.parametrize("give_up", ["wait_for", "cancel"])
def test_a_cancelled_write_never_lands_later(board, give_up):
    # Another program holds the board lock; the caller gives up on a set
    # waiting for it. The client closes the connection, so the daemon drops
    # the write, and the next call opens a new one; a call still waiting on
    # the old connection ends.
    async def main():
        async with zr4dido.AsyncClient(board.socket) as c:
            # A call of the client waiting on that connection meanwhile.
            waiting = asyncio.ensure_future(c.wait(12, "high", timeout=30.0))
            with board.lock_held(2.5):
                if give_up == "wait_for":
                    with pytest.raises(asyncio.TimeoutError):
                        await asyncio.wait_for(c.set({1: 1}), 0.3)
                else:
                    task = asyncio.ensure_future(c.set({1: 1}))
                    await asyncio.sleep(0.3)
                    task.cancel()
                    with pytest.raises(asyncio.CancelledError):
                        await task
                with pytest.raises(zr4dido.NoDaemon) as raised:
                    await waiting
                assert "a write on it was given up" in raised.value.message
                await asyncio.sleep(2.0)  # the client stays open meanwhile
            # Writes are served in the order they came: when a later one is
            # done, the given-up one would have been too.
            async with zr4dido.AsyncClient(board.socket) as other:
                await other.set({4: 1})
                assert [p.level for p in await other.get([1, 4])] == [0, 1]
            assert (await asyncio.to_thread(board.show))[1] == ("out", 0)
            assert (await c.get(1)).level == 0
            await c.set(lamp=1)
            assert (await asyncio.to_thread(board.show))[1] == ("out", 1)

    run(main())


def test_calls_before_open_and_after_close(board):
    async def main():
        c = zr4dido.AsyncClient(board.socket)
        with pytest.raises(zr4dido.NoDaemon):
            await c.get()
        await c.open()
        assert len(await c.get()) == 8
        await c.close()
        with pytest.raises(zr4dido.NoDaemon):
            await c.status()

    run(main())


@pytest.fixture
def stand_in(tmp_path):
    """A listening socket in place of the daemon's, and its path; the test
    plays the daemon's part."""
    path = str(tmp_path / "daemon.sock")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen()
    server.settimeout(10)
    yield path, server
    server.close()


def test_busy_said_before_the_request_is_written(stand_in):
    # The daemon refuses a client over its limit with a busy line and closes
    # at once, often before the client's first request is on its way: the
    # request's write then fails, and the client still reports busy (what
    # the daemon said), not a lost connection.
    path, server = stand_in

    async def main():
        async with zr4dido.AsyncClient(path, timeout=5.0) as c:
            # Nothing awaited since the connect: the client has read nothing
            # yet when the daemon has already said busy and gone.
            conn, _ = server.accept()
            conn.sendall(b'{"ok":false,"code":"busy","error":"too many clients (64)"}\n')
            conn.close()
            with pytest.raises(zr4dido.Busy) as raised:
                await c.get()
            return raised.value

    error = run(main())
    assert error.code == "busy" and error.message == "too many clients (64)"


def test_many_calls_at_once_while_the_daemon_reads_slowly(stand_in):
    # More requests than the socket's buffer holds, some given up while they
    # wait to be written: every request written reaches the daemon as a whole
    # line, and every call not given up gets its reply. (The given-up ones
    # may still be unwritten when the client closes.)
    path, server = stand_in
    calls, given_up_every = 2000, 7
    answered = calls - len(range(0, calls, given_up_every))
    seen = {"gets": 0, "broken": []}

    def serve():
        conn, _ = server.accept()
        with conn:
            time.sleep(1.0)  # busy: the client's send buffer fills meanwhile
            conn.settimeout(10)
            pending = b""
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                pending += data
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    try:
                        request = json.loads(line)
                    except ValueError:
                        seen["broken"].append(line[:80])
                        continue
                    if request["cmd"] == "get":  # the rest were given up
                        seen["gets"] += 1
                        conn.sendall(b'{"ok":true,"id":%d,"pins":[]}\n' % request["id"])

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()

    async def main():
        async with zr4dido.AsyncClient(path, timeout=5.0) as c:

            async def one(i):
                if i % given_up_every == 0:
                    with pytest.raises(asyncio.TimeoutError):
                        await asyncio.wait_for(c.status(), 0.3)
                    return "given up"
                return await c.get()

            return await asyncio.wait_for(asyncio.gather(*(one(i) for i in range(calls))), 30)

    try:
        results = run(main())
    finally:
        thread.join(15)
    assert seen["broken"] == []
    assert seen["gets"] == answered
    assert results.count("given up") == calls - answered
    assert all(result == [] for result in results if result != "given up")
