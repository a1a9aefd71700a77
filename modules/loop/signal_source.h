// The event source for signals, the same in every service program: SIGTERM
// and SIGINT stop it, SIGHUP reloads its configuration. They are blocked and
// read from a signalfd, so they take effect between two rounds of the loop
// (a port session is never cut short); SIGPIPE is ignored, so a peer that
// went away is an error on its descriptor, not the end of the program.
#pragma once

#include <functional>

#include "event_source.h"

namespace zr4::loop {

class Signal_Source final : public Event_Source {
public:
    // `stop` gets the signal's number.
    Signal_Source(std::function<void()> reload, std::function<void(int)> stop);
    ~Signal_Source() override;
    Signal_Source(const Signal_Source&) = delete;
    Signal_Source& operator=(const Signal_Source&) = delete;

    // False when the signalfd could not be made (errno says why).
    bool Ok() const { return fd_ >= 0; }

    void Add_Fds(std::vector<pollfd>& fds) override;
    void Handle(const pollfd& fd, Millis now) override;
    Millis Next_Deadline() const override { return -1; }
    void Tick(Millis /*now*/) override {}

private:
    std::function<void()> reload_;
    std::function<void(int)> stop_;
    int fd_ = -1;
};

} // namespace zr4::loop
