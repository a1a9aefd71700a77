// A participant in zr4-didod's event loop: the poller, the signal source,
// the socket server, the Modbus face. The loop is one thread: it asks each
// source for its descriptors and deadline, runs poll(2), and hands each
// source its ready descriptors and due timers; after every poll of the pins
// each source gets the edges found.
#pragma once

#include <poll.h>

#include <vector>

#include "pin_access.h"

namespace zr4::didod {

class Event_Source {
public:
    virtual ~Event_Source() = default;

    // Appends the descriptors to poll next, with their events.
    virtual void Add_Fds(std::vector<pollfd>& fds) = 0;

    // One of the descriptors this source added, with revents != 0.
    virtual void Handle(const pollfd& fd, Millis now) = 0;

    // The earliest time Tick must run, or -1 for none.
    virtual Millis Next_Deadline() const = 0;

    // Runs the timers that are due at `now` (idle timeouts, watchdogs).
    virtual void Tick(Millis now) = 0;

    // After each poll of the pins, with the debounced edges it found (often
    // none); the new snapshot is already Latest().
    virtual void Polled(const std::vector<Edge>& /*edges*/, Millis /*now*/) {}
};

} // namespace zr4::didod
