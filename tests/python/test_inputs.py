"""The measured inputs through both clients against the daemon, with vboard's
signal generator on the wires: pulse counters and preset(), frequency and
pulse width, latches and unlatch()."""

from __future__ import annotations

import pytest
from conftest import wait_for

import zr4dido


def test_pulses_are_counted_and_preset(board, connect):
    c = connect(board.socket)
    before = c.get("door").pulses
    assert isinstance(before, int)
    board.wave("11=20:10")  # ten pulses of 25 ms, polled every 10 ms
    assert wait_for(lambda: c.get("door").pulses == (before + 10) % 2**32, 10), c.get("door")
    assert wait_for(lambda: c.get("door").level == 0, 10), "the wave ends low"
    pin = c.preset("door", 4294967295)
    assert (pin.pin, pin.name, pin.pulses) == (11, "door", 4294967295)
    board.flip("11=1")  # a rising edge: the counter wraps
    assert c.get(11).pulses == 0
    assert c.status().pins[4].pulses == 0
    assert c.preset(1, 7).pulses == 7, "outputs count their pulses too"


@pytest.mark.parametrize("pulses", [-1, 2**32])
def test_preset_out_of_range(board, connect, pulses):
    c = connect(board.socket)
    with pytest.raises(ValueError):
        c.preset(11, pulses)


def test_a_short_pulse_stays_latched_until_unlatch(board, connect):
    c = connect(board.socket)
    c.unlatch("door")
    assert c.get("door").latched is False
    board.flip("11=1", "11=0")
    assert c.get("door").latched is True
    assert c.get("door").latched is True, "a read does not clear the latch"
    pin = c.unlatch("door")
    assert (pin.pin, pin.latched, pin.level) == (11, False, 0)
    with pytest.raises(zr4dido.Refused):
        c.unlatch("lamp")
    with pytest.raises(zr4dido.UnknownPin):
        c.unlatch(5)


def test_frequency_and_pulse_width_of_a_wave(board, connect):
    c = connect(board.socket)
    board.wave("12=10::25")  # 10 Hz, high 25 ms of each 100 ms
    try:
        assert wait_for(lambda: abs(c.get(12).frequency_hz - 10.0) <= 0.5, 10), c.get(12)
        pin = c.get(12)
        assert 10 <= pin.high_ms <= 45 and 55 <= pin.low_ms <= 90, pin
    finally:
        board.pin("12=0")
    # An output has none of the input's measures.
    lamp = c.get("lamp")
    assert (lamp.frequency_hz, lamp.high_ms, lamp.low_ms, lamp.latched) == (None, None, None, None)
    assert "frequency_hz" not in repr(lamp)


def test_an_older_daemons_pins_read_as_before():
    from zr4dido import _protocol as p

    pin = p._pin({"pin": 11, "name": "door", "direction": "in", "level": 1})
    assert pin == zr4dido.Pin(pin=11, name="door", direction="in", level=1)
    assert repr(pin) == "Pin(pin=11, name='door', direction='in', level=1)"
    with pytest.raises(zr4dido.Error):
        p._pin({"pin": 11, "name": None, "direction": "in", "level": 1, "latched": 1})
