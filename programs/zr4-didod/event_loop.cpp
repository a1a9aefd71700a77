/*
 * Runs the daemon's single thread as rounds of one poll(2). Each round rebuilds the descriptor
 * list and a parallel owner list from the faces in order, waits until the earliest face deadline
 * (capped by `max_wait`), hands ready descriptors to their owners, then ticks every face whose
 * deadline has come.
 */
#include "event_loop.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace zr4_didod {

Millis Now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Whole seconds to milliseconds plus the nanoseconds truncated to milliseconds; 3 s and
    // 999999999 ns give 3999.
    return static_cast<Millis>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void Event_Loop::Run_Once(Millis max_wait)
{
    fds_.clear();
    owners_.clear();
    Millis deadline = -1;
    for (Face* face : faces_) {
        face->Add_Fds(fds_);
        // Resizing fills only the entries this face just appended, so owners_[i] is always the
        // face that added fds_[i].
        owners_.resize(fds_.size(), face);
        const Millis due = face->Next_Deadline();
        if (due >= 0 && (deadline < 0 || due < deadline)) {
            deadline = due;
        }
    }
    Millis wait = -1;
    if (deadline >= 0) {
        // A deadline already past waits 0, not a negative time that poll would take as forever:
        // deadline 1000 at now 1200 gives 0.
        wait = std::max<Millis>(0, deadline - Now());
    }
    // With no deadline and no cap the wait stays -1 and poll blocks until a descriptor is ready.
    if (max_wait >= 0 && (wait < 0 || wait > max_wait)) {
        wait = max_wait;
    }
    const int ready = poll(fds_.data(), fds_.size(), static_cast<int>(wait));
    if (ready > 0) {
        const Millis now = Now();
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            if (fds_[i].revents != 0) {
                owners_[i]->Handle(fds_[i], now);
            }
        }
    }
    // poll() failing with EINTR is just an early round; there is nothing
    // else it can fail with here but ENOMEM, which the next round retries.
    const Millis now = Now();
    // Deadlines are checked with a fresh clock after any poll result, so a timeout or an
    // interrupted poll still runs the timers due.
    for (Face* face : faces_) {
        const Millis due = face->Next_Deadline();
        if (due >= 0 && due <= now) {
            face->Tick(now);
        }
    }
}

void Event_Loop::Run()
{
    while (!stopped_) {
        Run_Once();
    }
}

} // namespace zr4_didod
