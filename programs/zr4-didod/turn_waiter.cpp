#include "turn_waiter.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

#include "zr4dido.h"

namespace zr4::didod {

Turn_Waiter::Turn_Waiter() : event_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Turn_Waiter::~Turn_Waiter()
{
    if (busy_) {
        // Still blocked in the lock: it owns the handle and the eventfd
        // until the process ends, which ends it too.
        helper_.detach();
        return;
    }
    if (event_fd_ >= 0) {
        close(event_fd_);
    }
}

void Turn_Waiter::Start(zr4dido* board)
{
    if (busy_) {
        return;
    }
    busy_ = true;
    // The helper takes no signal: the loop's signalfd does (the mask is
    // inherited; this only makes sure).
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    helper_ = std::thread([board, fd = event_fd_] {
        zr4dido_lock_wait(board);
        const std::uint64_t one = 1;
        // An eventfd write of 1 cannot fail short of an overflow.
        [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
    });
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void Turn_Waiter::Collect()
{
    std::uint64_t count = 0;
    if (read(event_fd_, &count, sizeof count) == sizeof count && busy_) {
        helper_.join();
        busy_ = false;
    }
}

bool Turn_Waiter::Finish_By(Millis give_up)
{
    while (busy_) {
        pollfd fd{.fd = event_fd_, .events = POLLIN, .revents = 0};
        const Millis left = std::max<Millis>(0, give_up - common::Monotonic_Ms());
        if (poll(&fd, 1, static_cast<int>(left)) > 0) {
            Collect();
        } else if (common::Monotonic_Ms() >= give_up) {
            return false;
        }
    }
    return true;
}

void Turn_Waiter::Add_Fds(std::vector<pollfd>& fds)
{
    if (busy_) {
        fds.push_back(pollfd{.fd = event_fd_, .events = POLLIN, .revents = 0});
    }
}

void Turn_Waiter::Handle(const pollfd& /*fd*/, Millis /*now*/)
{
    Collect();
}

} // namespace zr4::didod
