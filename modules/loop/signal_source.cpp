/*
 * Turns SIGTERM, SIGINT and SIGHUP into readable events on a signalfd. Handle calls the reload
 * callback for each SIGHUP it reads, and the stop callback for each other signal.
 */
#include "signal_source.h"

#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace zr4::loop {

Signal_Source::Signal_Source(std::function<void()> reload, std::function<void(int)> stop)
    : reload_(std::move(reload)), stop_(std::move(stop))
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&set, signal);
    }
    // The signals must be blocked before the signalfd is made; otherwise they would take their
    // default action instead of waiting on the descriptor.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

Signal_Source::~Signal_Source()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

void Signal_Source::Add_Fds(std::vector<pollfd>& fds)
{
    fds.push_back({.fd = fd_, .events = POLLIN, .revents = 0});
}

void Signal_Source::Handle(const pollfd& /*fd*/, Millis /*now*/)
{
    signalfd_siginfo info{};
    // Because the descriptor is non-blocking, the loop stops once no whole signalfd_siginfo is
    // left, which drains every pending signal in one round.
    while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGHUP) {
            reload_();
        } else {
            stop_(static_cast<int>(info.ssi_signo));
        }
    }
}

} // namespace zr4::loop
