// Ready-made event sources for the common cases, so a program needs no class
// of its own for them: a descriptor with a handler, and a timer.
#pragma once

#include <functional>
#include <utility>

#include "event_source.h"

namespace zr4::loop {

// One descriptor, polled for `events` while it is >= 0; the handler gets
// the revents. The descriptor and the events may change between rounds.
class Fd_Watch final : public Event_Source {
public:
    explicit Fd_Watch(std::function<void(short revents, Millis now)> handler)
        : handler_(std::move(handler))
    {
    }
    void Watch(int fd, short events)
    {
        fd_ = fd;
        events_ = events;
    }
    void Unwatch() { fd_ = -1; }

    void Add_Fds(std::vector<pollfd>& fds) override
    {
        if (fd_ >= 0) {
            fds.push_back({.fd = fd_, .events = events_, .revents = 0});
        }
    }
    void Handle(const pollfd& fd, Millis now) override { handler_(fd.revents, now); }
    Millis Next_Deadline() const override { return -1; }
    void Tick(Millis /*now*/) override {}

private:
    std::function<void(short, Millis)> handler_;
    int fd_ = -1;
    short events_ = 0;
};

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
