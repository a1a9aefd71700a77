// The daemon's single thread: one poll(2) over the descriptors of every face,
// then their ready descriptors, then their due timers, round after round.
#pragma once

#include <vector>

#include "face.h"

namespace zr4_didod {

// Milliseconds of CLOCK_MONOTONIC, now.
Millis Now();

class Event_Loop {
public:
    // Faces are served in the order they were added; they must outlive the
    // loop's use of them.
    void Add(Face& face) { faces_.push_back(&face); }

    // One round: waits until a descriptor is ready or the earliest deadline
    // of the faces has come, but at most `max_wait` ms when that is not -1.
    void Run_Once(Millis max_wait = -1);

    // Rounds until Stop() (called from a face).
    void Run();
    void Stop() { stopped_ = true; }

private:
    std::vector<Face*> faces_;
    std::vector<pollfd> fds_;
    std::vector<Face*> owners_; // the face of each entry of fds_
    bool stopped_ = false;
};

} // namespace zr4_didod
