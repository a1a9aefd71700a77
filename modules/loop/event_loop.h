// A service program's single thread: one poll(2) over the descriptors of
// every event source, then their ready descriptors, then their due timers,
// round after round. zr4-didod, zr4-dido-mqtt and zr4-dido-web each run one.
#pragma once

#include <vector>

#include "event_source.h"

namespace zr4::loop {

class Event_Loop {
public:
    // Sources are served in the order they were added; they must outlive
    // the loop's use of them.
    void Add(Event_Source& source) { sources_.push_back(&source); }

    // One round: waits until a descriptor is ready or the earliest deadline
    // of the sources has come, but at most `max_wait` ms when that is not -1.
    void Run_Once(Millis max_wait = -1);

    // Rounds until Stop() (called from a source).
    void Run();
    void Stop() { stopped_ = true; }

private:
    std::vector<Event_Source*> sources_;
    std::vector<pollfd> fds_;
    std::vector<Event_Source*> owners_; // the source of each entry of fds_
    bool stopped_ = false;
};

} // namespace zr4::loop
