// What the daemon's event sources (the socket server, the Modbus face) may
// see and do of the pins: the latest poll, the edges it found, the edge
// counters and writes. The daemon implements it; tests put a double in.
#pragma once

#include <cstdint>
#include <ctime>

#include "zr4dido.h"

namespace zr4::didod {

// Milliseconds of CLOCK_MONOTONIC.
using Millis = std::int64_t;

// A debounced change of one pin's level.
struct Edge {
    int index = 0;           // the pin's index, 0-7
    int level = 0;           // its level from this edge on
    std::uint32_t count = 0; // the pin's edge count, this edge included
    Millis seen = 0;         // the poll that first saw the new level (monotonic)
    timespec time{};         // the same poll on the realtime clock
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

    // Drives several outputs at once (zr4dido_set_outputs): 0 or the
    // library's negative code. The change is in the next snapshot.
    virtual int Set_Outputs(const int* pins, const int* levels, unsigned count) = 0;

    // When the last Set_Outputs() returned (monotonic), or -1 where writes
    // never wait: a write may wait for the board lock's turn, and what
    // counts time from a write must count from its end.
    virtual Millis Last_Write_End() const { return -1; }

    // One line to the daemon's log (standard error), without a line break.
    virtual void Log(const char* line) = 0;

protected:
    ~Pin_Access() = default;
};

} // namespace zr4::didod
