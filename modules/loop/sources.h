// A ready-made event source for the common case of a timer, so a program
// needs no class of its own for it.
#pragma once

#include <functional>
#include <utility>

#include "event_source.h"

namespace zr4::loop {

// A deadline with a handler: runs once when due, then is disarmed until
// armed again (the handler may re-arm it).
class Timer final : public Event_Source {
public:
    explicit Timer(std::function<void(Millis now)> handler) : handler_(std::move(handler)) {}
    void Arm(Millis at) { due_ = at; }
    void Disarm() { due_ = -1; }
    bool Armed() const { return due_ >= 0; }

    void Add_Fds(std::vector<pollfd>& /*fds*/) override {}
    void Handle(const pollfd& /*fd*/, Millis /*now*/) override {}
    Millis Next_Deadline() const override { return due_; }
    void Tick(Millis now) override
    {
        due_ = -1;
        handler_(now);
    }

private:
    std::function<void(Millis)> handler_;
    Millis due_ = -1;
};

} // namespace zr4::loop
