// A participant in a service program's event loop (event_loop.h): it names
// the descriptors it waits on and its earliest deadline; the loop, one
// thread, runs poll(2) over every source's descriptors and hands each source
// its ready descriptors and then its due timers.
#pragma once

#include <poll.h>

#include <vector>

#include "clock.h"

namespace zr4::loop {

using common::Millis; // CLOCK_MONOTONIC, common::Monotonic_Ms()

class Event_Source {
public:
    virtual ~Event_Source() = default;

    // Appends the descriptors to poll next, with their events.
    virtual void Add_Fds(std::vector<pollfd>& fds) = 0;

    // One of the descriptors this source added, with revents != 0.
    virtual void Handle(const pollfd& fd, Millis now) = 0;

    // The earliest time Tick must run, or -1 for none.
    virtual Millis Next_Deadline() const = 0;

    // Runs the timers that are due at `now`.
    virtual void Tick(Millis now) = 0;
};

} // namespace zr4::loop
