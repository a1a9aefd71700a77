/*
 * Polls on a fixed cadence from the loop: Tick polls when due, retries while the lock's turn is
 * awaited, moves the schedule on, feeds the watchdog and hands the edges on.
 */
#include "poller.h"

#include <cstdint>

#include <systemd/sd-daemon.h>

namespace zr4::didod {

Poller::Poller(Hooks hooks) : hooks_(std::move(hooks))
{
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) {
        // WatchdogSec of 10 s is 10,000,000 µs, which gives a ping every 5000 ms.
        watchdog_every_ = static_cast<Millis>(usec / 2000); // twice per WatchdogSec
    }
}

Millis Poller::Next_Deadline() const
{
    if (hooks_.edges_pending()) {
        return 0;
    }
    return waiting_ ? hooks_.turn_due() : next_;
}

void Poller::Tick(Millis now)
{
    if (now >= next_ && (!waiting_ || hooks_.turn_due() >= 0)) {
        const Poll_Result result = hooks_.poll();
        waiting_ = result == Poll_Result::waiting;
        // next_ is not moved on, so the retry keeps the poll's original time and its lateness
        // counts from it.
        if (waiting_) {
            hooks_.deliver(now);
            return;
        }
        const bool ok = result == Poll_Result::done;
        const int period = hooks_.period_ms();
        // With period 100, a poll 51 ms late counts (102 > 100).
        if (2 * (now - next_) > period) {
            ++late_polls_;
        }
        next_ += period;
        if (next_ <= now) {
            next_ = now + period; // fell behind: no catching up
        }
        if (ok && watchdog_every_ > 0 && now - last_ping_ >= watchdog_every_) {
            sd_notify(0, "WATCHDOG=1");
            last_ping_ = now;
        }
    }
    hooks_.deliver(now);
}

} // namespace zr4::didod
