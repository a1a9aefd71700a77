// Debounce and edge counting, fed sample by sample as the poll would.
#include <gtest/gtest.h>

#include "pin_tracker.h"

namespace {

using zr4::didod::Edge;
using zr4::didod::Millis;
using zr4::didod::Pin_Tracker;
using zr4::didod::Sample;

// The index of pin 11 within the 8-bit levels and inputs bytes, so pin 11 is bit 4.
constexpr int PIN11 = 4; // index of pin 11

// Builds a sample at a monotonic time of ms. Its real time is a fixed base second plus the same
// ms, so tv_nsec mirrors the ms within the second (40 ms gives 40000000 ns). By default bits 4 to
// 7 are inputs.
Sample At(Millis ms, std::uint8_t levels, std::uint8_t inputs = 0xF0)
{
    Sample s;
    s.snapshot.levels = levels;
    s.snapshot.inputs = inputs;
    s.mono = ms;
    s.real.tv_sec = 1700000000 + ms / 1000;
    s.real.tv_nsec = (ms % 1000) * 1000000;
    return s;
}

// Feeds the levels of pin 11, one per 10 ms poll from t = 0, and gives the
// times (monotonic) of the edges found and their levels.
std::vector<Edge> Feed(Pin_Tracker& tracker, const std::vector<int>& levels)
{
    std::vector<Edge> edges;
    Millis t = 0;
    for (const int level : levels) {
        // Each level is shifted into pin 11's bit, so every other pin stays low.
        tracker.Update(At(t, static_cast<std::uint8_t>(level << PIN11)), edges);
        t += 10;
    }
    return edges;
}

// A sample with directions false brings only levels. Latest keeps the previous inputs byte, while
// the levels and the edges follow the new sample.
TEST(Pin_Tracker, ALevelsOnlySampleKeepsTheDirectionsOfTheLastSnapshot)
{
    Pin_Tracker tracker;
    std::vector<Edge> edges;
    tracker.Update(At(0, 0x00, 0xF0), edges);
    Sample levels = At(10, 1U << PIN11, 0x0F);
    levels.directions = false; // inputs not read: 0x0F is no direction
    tracker.Update(levels, edges);
    EXPECT_EQ(tracker.Latest().inputs, 0xF0);
    EXPECT_EQ(tracker.Latest().levels, 1U << PIN11);
    ASSERT_EQ(edges.size(), 1U) << "edges come from the levels alone";
    tracker.Update(At(20, 1U << PIN11, 0xE1), edges);
    EXPECT_EQ(tracker.Latest().inputs, 0xE1) << "a snapshot brings the directions";
}

// The first sample seeds both the debounced and the latest state and reports no edge, even with
// many bits set.
TEST(Pin_Tracker, FirstSampleIsTakenWithoutAnEdge)
{
    Pin_Tracker tracker;
    std::vector<Edge> edges;
    EXPECT_FALSE(tracker.Started());
    tracker.Update(At(0, 0xA5), edges);
    EXPECT_TRUE(edges.empty());
    EXPECT_TRUE(tracker.Started());
    EXPECT_EQ(tracker.Debounced(), 0xA5);
    EXPECT_EQ(tracker.Latest().levels, 0xA5);
    EXPECT_EQ(tracker.Latest().inputs, 0xF0);
}

// With no debounce, levels 0,1,1,0,1 at 0 to 40 ms give rises at 10 and 40 and a fall at 30. The
// count runs on per pin, so the third edge carries count 3.
TEST(Pin_Tracker, WithoutDebounceEveryChangeIsAnEdgeAtOnce)
{
    Pin_Tracker tracker;
    const auto edges = Feed(tracker, {0, 1, 1, 0, 1});
    ASSERT_EQ(edges.size(), 3u);
    EXPECT_EQ(edges[0].index, PIN11);
    EXPECT_EQ(edges[0].level, 1);
    EXPECT_EQ(edges[0].seen, 10);
    EXPECT_EQ(edges[0].count, 1u);
    EXPECT_EQ(edges[1].level, 0);
    EXPECT_EQ(edges[1].seen, 30);
    EXPECT_EQ(edges[2].count, 3u);
    EXPECT_EQ(edges[2].time.tv_nsec, 40 * 1000000);
    EXPECT_EQ(tracker.Count(PIN11), 3u);
}

// The rise at 30 is reported once the level has held 20 ms (at 50), but it is dated at the first
// sample of the new level.
TEST(Pin_Tracker, DebounceSwallowsShortPulsesAndDatesTheEdgeToItsStart)
{
    Pin_Tracker tracker;
    tracker.Set_Debounce(PIN11, 20);
    // t:  0  10 20 30 40 50 60 70 80
    //     0  1  0  1  1  1  0  0  1
    // 10: a 10 ms pulse, swallowed. 30: high for 20 ms at 50, an edge dated 30.
    // 60: low, stable for 20 ms at 80? At 80 it is high again: swallowed.
    const auto edges = Feed(tracker, {0, 1, 0, 1, 1, 1, 0, 0, 1});
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].level, 1);
    EXPECT_EQ(edges[0].seen, 30);
    EXPECT_EQ(edges[0].time.tv_nsec, 30 * 1000000);
    EXPECT_EQ(tracker.Debounced() >> PIN11 & 1, 1);
    EXPECT_EQ(tracker.Latest().levels >> PIN11 & 1, 1);
}

// Stability is measured from the first to the latest sample of a level: 10 to 20 is 10 ms and too
// short, while 10 to 30 is exactly 20 ms and enough.
TEST(Pin_Tracker, ALevelStableExactlyTheDebounceTimeCounts)
{
    Pin_Tracker tracker;
    tracker.Set_Debounce(PIN11, 20);
    EXPECT_EQ(Feed(tracker, {0, 1, 1}).size(), 0u) << "seen at 10 and 20: stable 10 ms";
    Pin_Tracker second;
    second.Set_Debounce(PIN11, 20);
    const auto edges = Feed(second, {0, 1, 1, 1});
    ASSERT_EQ(edges.size(), 1u) << "seen at 10 and 30: stable 20 ms";
    EXPECT_EQ(edges[0].seen, 10);
}

// Debounce is kept per index. Bit 0 waits 30 ms and is reported at 40, dated 10, while bit 4 is
// reported at once.
TEST(Pin_Tracker, PinsAreDebouncedEachOnItsOwn)
{
    Pin_Tracker tracker;
    tracker.Set_Debounce(0, 30);
    std::vector<Edge> edges;
    tracker.Update(At(0, 0x00), edges);
    tracker.Update(At(10, 0x11), edges); // pin 01 (debounced) and pin 11 (not) rise
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].index, PIN11);
    tracker.Update(At(20, 0x11), edges);
    tracker.Update(At(40, 0x11), edges);
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[1].index, 0);
    EXPECT_EQ(edges[1].seen, 10);
    EXPECT_EQ(tracker.Count(0), 1u);
    EXPECT_EQ(tracker.Count(PIN11), 1u);
    EXPECT_EQ(tracker.Count(1), 0u);
}

// Going 0x00, 0xFF, 0x00 gives two edges on each of the eight pins. Clear(3) zeroes only index 3's
// count, so its next edge counts 1.
TEST(Pin_Tracker, ClearResetsOnePinsCount)
{
    Pin_Tracker tracker;
    std::vector<Edge> edges;
    tracker.Update(At(0, 0x00), edges);
    tracker.Update(At(10, 0xFF), edges);
    tracker.Update(At(20, 0x00), edges);
    EXPECT_EQ(edges.size(), 16u);
    tracker.Clear(3);
    EXPECT_EQ(tracker.Count(3), 0u);
    EXPECT_EQ(tracker.Count(2), 2u);
    tracker.Update(At(30, 0x08), edges);
    EXPECT_EQ(edges.back().index, 3);
    EXPECT_EQ(edges.back().count, 1u);
}

// Under the 50 ms debounce the level held only 40 ms, so no edge was reported. Dropping the
// debounce to 0 reports the pending change at the next sample, still dated at 10.
TEST(Pin_Tracker, ADebounceChangeAppliesToTheNextSamples)
{
    Pin_Tracker tracker;
    std::vector<Edge> edges;
    tracker.Update(At(0, 0x00), edges);
    tracker.Set_Debounce(PIN11, 50);
    tracker.Update(At(10, 0x10), edges);
    tracker.Update(At(50, 0x10), edges);
    EXPECT_TRUE(edges.empty());
    tracker.Set_Debounce(PIN11, 0);
    tracker.Update(At(60, 0x10), edges);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].seen, 10);
}

} // namespace
