// The event loop on its own: each ready descriptor goes to the source that
// asked for it, timers run when due and not before, and the wait ends at the
// earliest deadline.
#include <unistd.h>

#include <gtest/gtest.h>

#include "clock.h"
#include "event_loop.h"

namespace {

using zr4::loop::Millis;

// A source with one pipe to watch and an optional deadline.
class Probe final : public zr4::loop::Event_Source {
public:
    explicit Probe(Millis deadline = -1) : deadline_(deadline) { EXPECT_EQ(pipe(fds_), 0); }
    ~Probe() override
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    void Poke() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }

    void Add_Fds(std::vector<pollfd>& fds) override
    {
        fds.push_back({.fd = fds_[0], .events = POLLIN, .revents = 0});
    }
    void Handle(const pollfd& fd, Millis /*now*/) override
    {
        EXPECT_EQ(fd.fd, fds_[0]) << "another source's descriptor";
        char c = 0;
        EXPECT_EQ(read(fds_[0], &c, 1), 1);
        ++handled;
    }
    Millis Next_Deadline() const override { return deadline_; }
    void Tick(Millis now) override
    {
        EXPECT_GE(now, deadline_);
        ticked_at = now;
        deadline_ = -1;
    }

    int handled = 0;
    Millis ticked_at = -1;

private:
    int fds_[2] = {-1, -1};
    Millis deadline_;
};

TEST(Event_Loop, ReadyDescriptorsGoToTheirFaces)
{
    Probe first;
    Probe second;
    zr4::loop::Event_Loop loop;
    loop.Add(first);
    loop.Add(second);
    second.Poke();
    loop.Run_Once(1000);
    EXPECT_EQ(first.handled, 0);
    EXPECT_EQ(second.handled, 1);
    first.Poke();
    second.Poke();
    loop.Run_Once(1000);
    EXPECT_EQ(first.handled, 1);
    EXPECT_EQ(second.handled, 2);
}

TEST(Event_Loop, TimersRunWhenDueAndTheWaitEndsThen)
{
    const Millis start = zr4::common::Monotonic_Ms();
    Probe later(start + 60);
    Probe sooner(start + 20);
    Probe never;
    zr4::loop::Event_Loop loop;
    loop.Add(later);
    loop.Add(sooner);
    loop.Add(never);
    loop.Run_Once(); // no limit: the earliest deadline ends the wait
    EXPECT_GE(sooner.ticked_at, start + 20);
    EXPECT_EQ(later.ticked_at, -1) << "not due yet";
    EXPECT_EQ(never.ticked_at, -1);
    while (later.ticked_at < 0 && zr4::common::Monotonic_Ms() < start + 5000) {
        loop.Run_Once();
    }
    EXPECT_GE(later.ticked_at, start + 60);
}

} // namespace
