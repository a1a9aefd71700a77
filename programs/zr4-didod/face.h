// The seam between zr4-didod's event loop and the faces that serve clients
// (the Unix socket, Modbus/TCP). The loop is one thread: it polls the pins
// every poll_ms, asks each face for its descriptors and deadline, runs
// poll(2), and hands each face its ready descriptors and due timers.
#pragma once

#include <poll.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "zr4dido.h"

namespace zr4_didod {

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

// What a face may see and do of the pins; the daemon implements it.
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

    // One line to the daemon's log (standard error), without a line break.
    virtual void Log(const char* line) = 0;

protected:
    ~Pin_Access() = default;
};

class Face {
public:
    virtual ~Face() = default;

    // Appends the descriptors to poll next, with their events.
    virtual void Add_Fds(std::vector<pollfd>& fds) = 0;

    // One of the descriptors this face added, with revents != 0.
    virtual void Handle(const pollfd& fd, Millis now) = 0;

    // The earliest time Tick must run, or -1 for none.
    virtual Millis Next_Deadline() const = 0;

    // Runs the timers that are due at `now` (idle timeouts, watchdogs).
    virtual void Tick(Millis now) = 0;

    // After each poll of the pins, with the debounced edges it found (often
    // none); the new snapshot is already Latest().
    virtual void Polled(const std::vector<Edge>& /*edges*/, Millis /*now*/) {}
};

} // namespace zr4_didod
