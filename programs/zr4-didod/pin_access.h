// What the daemon's event sources (the socket server, the Modbus face) may
// see and do of the pins: the latest poll, the edges it found, the edge
// counters and writes. The daemon implements it; tests put a double in.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "clock.h"
#include "zr4dido.h"

namespace zr4::didod {

using common::Millis; // CLOCK_MONOTONIC

// A debounced change of one pin's level.
struct Edge {
    int index = 0;            // the pin's index, 0-7
    int level = 0;            // its level from this edge on
    std::uint32_t count = 0;  // the pin's edge count, this edge included
    Millis seen = 0;          // the poll that first saw the new level (monotonic)
    timespec time{};          // the same poll on the realtime clock
    std::uint32_t pulses = 0; // the pin's pulse counter from this edge on
};

// Why the outputs go to their safe levels: a client's lease tripped, or
// the Modbus watchdog did.
enum class Safe_Cause : std::uint8_t { lease, watchdog };

// What the daemon measures on a pin from its debounced edges.
struct Pin_Measure {
    // Pulses counted (the pin's pulse_edge), 0 to 2^32-1 and wrapping, kept
    // across restarts in the state directory.
    std::uint32_t pulses = 0;
    // Inputs only (0 and false on outputs): rising edges per second over the
    // pin's gate_ms, 0 once no edge has come for two gates; the high and low
    // times of the last complete cycle (0 before one); whether a latch_edge
    // came since a client last cleared the latch.
    double frequency_hz = 0;
    Millis high_ms = 0;
    Millis low_ms = 0;
    bool latched = false;
};

class Pin_Access {
public:
    // The latest poll snapshot: reads are answered from it, without a port
    // access of their own.
    virtual zr4dido_snapshot Latest() const = 0;

    // Debounced edges counted on the pin with index `index` (0-7) since
    // start-up or its last clear.
    virtual std::uint32_t Edge_Count(int index) const = 0;
    virtual void Clear_Edge_Count(int index) = 0;

    // The pin's counter, frequency, pulse width and latch.
    virtual Pin_Measure Measure(int index) const = 0;
    // Sets the pulse counter (0 clears it); kept as the counter is.
    virtual void Preset_Pulses(int index, std::uint32_t pulses) = 0;
    // Clears the latch.
    virtual void Unlatch(int index) = 0;

    // Drives several outputs, named by pin index (0-7), at once
    // (zr4dido_set_outputs): 0 or the library's negative code. The change is
    // in the next snapshot.
    virtual int Set_Outputs(const int* indexes, const int* levels, unsigned count) = 0;

    // Writes never wait for the board lock inside the loop. Before a write,
    // its source asks for the lock's turn with Write_Turn(): true once the
    // turn is held (the writes that follow use it without waiting, until
    // End_Write_Turn() lets it go), false while it has not come; the source
    // then keeps the request and asks again with the same `ticket` when
    // Turn_Due() says. The first call gives the ticket (pass 0), which keeps
    // the write's place: writes get their turn in the order they first
    // asked. Where writes never wait (test doubles) the turn is always there.
    virtual bool Write_Turn(std::uint64_t& ticket)
    {
        ticket = 0;
        return true;
    }
    virtual void End_Write_Turn() {}
    // When what waits for the turn asks again: -1 while the turn is still
    // coming (a helper waits for it, and the loop wakes when it has come),
    // 0 (at once) otherwise: it may have come, or the writes ahead in line
    // have had theirs.
    virtual Millis Turn_Due() const { return 0; }
    // A write that waits for its turn and will never be made (its
    // connection is gone) gives its place up.
    virtual void Drop_Write(std::uint64_t /*ticket*/) {}

    // When the last Set_Outputs() returned (monotonic), or -1 where writes
    // never wait: a write may wait for the board lock's turn, and what
    // counts time from a write must count from its end.
    virtual Millis Last_Write_End() const { return -1; }

    // Drives every output to its configured safe level at once, for
    // `cause`; what was done, for the caller's log line: "outputs to safe
    // levels: 01=0 02=hold", or why not yet. Safe levels not written yet
    // (the lock's turn has not come, the write failed) are written later by
    // the daemon, which logs one line per cause then, and at the latest at
    // its stop; a write carried out meanwhile decides instead.
    virtual std::string Drive_Safe_Levels(Safe_Cause cause) = 0;
    // The safe levels still owed to `cause` are not written any more (a
    // Modbus master acknowledged the watchdog's trip before they were).
    virtual void Forget_Safe_Levels(Safe_Cause cause) = 0;

    // One line to the daemon's log (standard error), without a line break.
    virtual void Log(const char* line) = 0;

protected:
    ~Pin_Access() = default;
};

} // namespace zr4::didod
