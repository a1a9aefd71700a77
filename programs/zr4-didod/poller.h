// The event source that polls the pins every poll_ms, hands the edges found
// to every source, keeps the service manager's watchdog fed while polls
// succeed, and counts the polls that came late: more than half a period
// after their time (a loaded machine, a wait for the lock's turn), when a
// pulse shorter than the delay may have been missed.
#pragma once

#include <cstdint>
#include <functional>

#include "pin_source.h"

namespace zr4::didod {

// What one try at a poll came to.
enum class Poll_Result : std::uint8_t {
    done,    // the pins were read
    failed,  // reading them failed
    waiting, // the lock's turn has not come yet: try again when it may have
};

class Poller final : public Pin_Source {
public:
    struct Hooks {
        std::function<Poll_Result()> poll;   // tries to read the pins now
        std::function<int()> period_ms;      // poll_ms, which a reload may change
        std::function<bool()> edges_pending; // edges found and not delivered yet
        std::function<void(Millis)> deliver; // hands them to every source
        // While a poll waits for the lock's turn: when to try again
        // (Pin_Access::Turn_Due()).
        std::function<Millis()> turn_due = [] { return Millis{0}; };
    };

    explicit Poller(Hooks hooks);

    // The first poll is one period after `now`.
    void Start(Millis now) { next_ = now + hooks_.period_ms(); }

    void Add_Fds(std::vector<pollfd>& /*fds*/) override {}
    void Handle(const pollfd& /*fd*/, Millis /*now*/) override {}
    Millis Next_Deadline() const override;
    void Tick(Millis now) override;

    // Polls (read or failed) that came more than half a period late.
    std::uint64_t Late_Polls() const { return late_polls_; }

private:
    Hooks hooks_;
    Millis next_ = 0;
    bool waiting_ = false; // a poll waits for its turn
    std::uint64_t late_polls_ = 0;
    Millis watchdog_every_ = 0;
    Millis last_ping_ = 0;
};

} // namespace zr4::didod
