#include "event_loop.h"

#include <algorithm>

#include "clock.h"

namespace zr4::loop {

using common::Monotonic_Ms;

void Event_Loop::Run_Once(Millis max_wait)
{
    fds_.clear();
    owners_.clear();
    Millis deadline = -1;
    for (Event_Source* source : sources_) {
        source->Add_Fds(fds_);
        owners_.resize(fds_.size(), source);
        const Millis due = source->Next_Deadline();
        if (due >= 0 && (deadline < 0 || due < deadline)) {
            deadline = due;
        }
    }
    Millis wait = -1;
    if (deadline >= 0) {
        wait = std::max<Millis>(0, deadline - Monotonic_Ms());
    }
    if (max_wait >= 0 && (wait < 0 || wait > max_wait)) {
        wait = max_wait;
    }
    const int ready = poll(fds_.data(), fds_.size(), static_cast<int>(wait));
    if (ready > 0) {
        const Millis now = Monotonic_Ms();
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            if (fds_[i].revents != 0) {
                owners_[i]->Handle(fds_[i], now);
            }
        }
    }
    // poll() failing with EINTR is just an early round; there is nothing
    // else it can fail with here but ENOMEM, which the next round retries.
    const Millis now = Monotonic_Ms();
    for (Event_Source* source : sources_) {
        const Millis due = source->Next_Deadline();
        if (due >= 0 && due <= now) {
            source->Tick(now);
        }
    }
}

void Event_Loop::Run()
{
    while (!stopped_) {
        Run_Once();
    }
}

} // namespace zr4::loop
