// The poller on a clock of the test's own (Tick() is given the time): which
// polls count as late; and the plan of which polls read the directions.
#include <vector>

#include <gtest/gtest.h>

#include "poller.h"
#include "sample_plan.h"

namespace {

using zr4::didod::Millis;
using zr4::didod::Poll_Result;
using zr4::didod::Poller;
using zr4::didod::Sample_Plan;

struct Tick {
    Millis now;
    Poll_Result result; // what the poll comes to, when one is due
};

struct Late_Case {
    const char* name;
    int period_ms;
    std::vector<Tick> ticks; // from a start at 0
    std::uint64_t late;
    int polls; // polls tried
};

class LatePolls : public ::testing::TestWithParam<Late_Case> {};

TEST_P(LatePolls, AreThoseMoreThanHalfAPeriodPastTheirTime)
{
    const Late_Case c = GetParam();
    int polls = 0;
    std::vector<Poll_Result> results;
    for (const Tick& t : c.ticks) {
        results.push_back(t.result);
    }
    std::size_t tick = 0;
    Poller poller(Poller::Hooks{
        .poll =
            [&] {
                ++polls;
                return results.at(tick);
            },
        .period_ms = [&] { return c.period_ms; },
        .edges_pending = [] { return false; },
        .deliver = [](Millis) {},
    });
    poller.Start(0);
    for (tick = 0; tick < c.ticks.size(); ++tick) {
        poller.Tick(c.ticks[tick].now);
    }
    EXPECT_EQ(poller.Late_Polls(), c.late);
    EXPECT_EQ(polls, c.polls);
}

constexpr Poll_Result DONE = Poll_Result::done;
constexpr Poll_Result FAILED = Poll_Result::failed;
constexpr Poll_Result WAITING = Poll_Result::waiting;

INSTANTIATE_TEST_SUITE_P(
    Clock, LatePolls,
    ::testing::Values(
        // Due at 10, 20, 30: on time, and half a period past is not yet late.
        Late_Case{"OnTimeAndHalfAPeriod", 10, {{10, DONE}, {25, DONE}, {30, DONE}}, 0, 3},
        // 6 ms past 30 is late; the next is due at 40 and comes at 41.
        Late_Case{"MoreThanHalf", 10, {{10, DONE}, {20, DONE}, {36, DONE}, {41, DONE}}, 1, 4},
        // Early ticks make no poll and count nothing.
        Late_Case{"EarlyTicks", 10, {{5, DONE}, {9, DONE}, {10, DONE}}, 0, 1},
        // At 1 ms a poll a millisecond past its time is late; one that fell
        // behind by periods counts once and is not caught up.
        Late_Case{"OneMillisecond", 1, {{1, DONE}, {3, DONE}, {10, DONE}, {11, DONE}}, 2, 4},
        // A poll that waited for the lock's turn counts when it is read.
        Late_Case{"WaitedForTheTurn", 10, {{10, WAITING}, {12, WAITING}, {18, DONE}}, 1, 3},
        // A failed read came as well.
        Late_Case{"FailedLate", 10, {{10, DONE}, {30, FAILED}}, 1, 2}),
    [](const auto& p) { return std::string(p.param.name); });

// Which polls of a period read the directions too, from the first poll at
// 0: the first always, then one once DIRECTIONS_SEEN_MS less a period has
// passed, so that a direction is never older than DIRECTIONS_SEEN_MS.
std::vector<Millis> Snapshots(int period_ms, Millis until)
{
    Sample_Plan plan;
    std::vector<Millis> at;
    for (Millis now = 0; now <= until; now += period_ms) {
        if (plan.Snapshot_Due(now, period_ms)) {
            plan.Snapshot_Read(now);
            at.push_back(now);
        }
    }
    return at;
}

TEST(SamplePlan, DirectionsAreReadWithinAHundredMilliseconds)
{
    EXPECT_EQ(Snapshots(1, 250), (std::vector<Millis>{0, 99, 198}));
    EXPECT_EQ(Snapshots(10, 250), (std::vector<Millis>{0, 90, 180}));
    EXPECT_EQ(Snapshots(30, 250), (std::vector<Millis>{0, 90, 180}));
    EXPECT_EQ(Snapshots(60, 250), (std::vector<Millis>{0, 60, 120, 180, 240}));
    EXPECT_EQ(Snapshots(100, 250), (std::vector<Millis>{0, 100, 200}));
    EXPECT_EQ(Snapshots(1000, 2000), (std::vector<Millis>{0, 1000, 2000}));
    for (const int period : {1, 2, 3, 5, 7, 10, 15, 33, 49, 50, 51, 99}) {
        const std::vector<Millis> at = Snapshots(period, 1000);
        for (std::size_t i = 1; i < at.size(); ++i) {
            EXPECT_LT(at[i] - at[i - 1], zr4::didod::DIRECTIONS_SEEN_MS) << period;
        }
        EXPECT_LT(1000 - at.back(), zr4::didod::DIRECTIONS_SEEN_MS) << period;
    }
}

TEST(SamplePlan, ASnapshotAfterAWriteCountsAsTheLast)
{
    Sample_Plan plan;
    EXPECT_TRUE(plan.Snapshot_Due(0, 1)) << "the first poll reads the directions";
    plan.Snapshot_Read(0);
    EXPECT_FALSE(plan.Snapshot_Due(50, 1));
    plan.Snapshot_Read(50); // a write's snapshot
    EXPECT_FALSE(plan.Snapshot_Due(148, 1));
    EXPECT_TRUE(plan.Snapshot_Due(149, 1));
}

} // namespace
