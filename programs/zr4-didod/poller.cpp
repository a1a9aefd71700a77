#include "poller.h"

#include <cstdint>

#include <systemd/sd-daemon.h>

namespace zr4::didod {

Poller::Poller(Hooks hooks) : hooks_(std::move(hooks))
{
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) {
        watchdog_every_ = static_cast<Millis>(usec / 2000); // twice per WatchdogSec
    }
}

Millis Poller::Next_Deadline() const
{
    return hooks_.edges_pending() ? 0 : next_;
}

void Poller::Tick(Millis now)
{
    if (now >= next_) {
        const bool ok = hooks_.poll();
        const int period = hooks_.period_ms();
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
