// The input meter on synthetic edge streams: square waves whose edges fall
// on whole milliseconds, as the poll's monotonic times do.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "input_meter.h"

namespace {

using zr4::didod::Edge;
using zr4::didod::Input_Meter;
using zr4::didod::Millis;
using zr4::didod::Pin_Measure;
using zr4::protocol::Edge_Kind;

constexpr int PIN11 = 4;              // index of pin 11, an input here
constexpr std::uint8_t INPUTS = 0xF0; // pins 11-14 inputs, 01-04 outputs
constexpr int PIN01 = 0;

Edge At(Millis seen, int level, int index = PIN11)
{
    Edge edge;
    edge.index = index;
    edge.level = level;
    edge.seen = seen;
    return edge;
}

// `periods` periods of a square wave of `hz`, high `duty` percent of each,
// starting high at `start` ms (a fraction: the times are cut to whole ms).
std::vector<Edge> Wave(double hz, int duty, int periods, double start = 3.7)
{
    const double period = 1000.0 / hz;
    std::vector<Edge> edges;
    for (int k = 0; k < periods; ++k) {
        const double rise = start + k * period;
        edges.push_back(At(static_cast<Millis>(std::floor(rise)), 1));
        edges.push_back(At(static_cast<Millis>(std::floor(rise + period * duty / 100.0)), 0));
    }
    return edges;
}

void Feed(Input_Meter& meter, const Edge& edge, std::uint8_t inputs = INPUTS)
{
    meter.Update({edge}, inputs, edge.seen);
}

// A meter with pin 11's gate, its first directions taken.
Input_Meter Meter_Of_Gate(Millis gate_ms)
{
    Input_Meter meter;
    meter.Set_Gate(PIN11, gate_ms);
    meter.Update({}, INPUTS, 0);
    return meter;
}

struct Steady_Case {
    double hz;
    Millis gate_ms;
    int periods;
};

class Steady_Wave : public testing::TestWithParam<Steady_Case> {};

// After two rises (a whole period), every reading until the wave stops is
// within 1 % of the wave's frequency: at each edge and halfway to the next.
TEST_P(Steady_Wave, ReadsWithinOnePercentThroughout)
{
    const Steady_Case c = GetParam();
    Input_Meter meter = Meter_Of_Gate(c.gate_ms);
    const std::vector<Edge> edges = Wave(c.hz, 50, c.periods);
    int readings = 0;
    for (std::size_t i = 0; i < edges.size(); ++i) {
        Feed(meter, edges[i]);
        if (i < 2) {
            EXPECT_EQ(meter.Measure(PIN11, edges[i].seen).frequency_hz, 0) << "before a period";
            continue;
        }
        std::vector<Millis> times = {edges[i].seen};
        if (i + 1 < edges.size()) {
            times.push_back((edges[i].seen + edges[i + 1].seen) / 2);
        }
        for (const Millis now : times) {
            const double hz = meter.Measure(PIN11, now).frequency_hz;
            ASSERT_NEAR(hz, c.hz, c.hz / 100) << "at " << now << " ms, edge " << i;
            ++readings;
        }
    }
    EXPECT_GT(readings, 2);
}

INSTANTIATE_TEST_SUITE_P(Input_Meter, Steady_Wave,
                         testing::Values(Steady_Case{0.5, 1000, 6}, Steady_Case{1, 1000, 8},
                                         Steady_Case{7, 1000, 40}, Steady_Case{10, 1000, 40},
                                         Steady_Case{33.3, 1000, 120}, Steady_Case{100, 1000, 400},
                                         Steady_Case{100, 100, 60}, Steady_Case{250, 1000, 1000},
                                         Steady_Case{0.5, 100, 6}, Steady_Case{2, 60000, 10}));

struct Silence_Case {
    double hz;
    Millis gate_ms;
    Millis zero_after; // ms after the last rise from which the reading is 0
};

class Silence : public testing::TestWithParam<Silence_Case> {};

// The reading holds until two gates (or two of the last periods, when
// longer) have passed without a rise, and is 0 from then on.
TEST_P(Silence, ReadsZeroOnceNoRiseCameForTwoGates)
{
    const Silence_Case c = GetParam();
    Input_Meter meter = Meter_Of_Gate(c.gate_ms);
    const std::vector<Edge> edges = Wave(c.hz, 50, 6);
    for (const Edge& edge : edges) {
        Feed(meter, edge);
    }
    const Millis last_rise = edges[edges.size() - 2].seen;
    EXPECT_NEAR(meter.Measure(PIN11, last_rise + c.zero_after).frequency_hz, c.hz, c.hz / 100);
    meter.Update({}, INPUTS, last_rise + c.zero_after + 1);
    EXPECT_EQ(meter.Measure(PIN11, last_rise + c.zero_after + 1).frequency_hz, 0);
    EXPECT_EQ(meter.Measure(PIN11, last_rise + 100000).frequency_hz, 0);
}

INSTANTIATE_TEST_SUITE_P(Input_Meter, Silence,
                         testing::Values(Silence_Case{10, 1000, 2000}, Silence_Case{10, 200, 400},
                                         Silence_Case{0.5, 1000, 4000},
                                         Silence_Case{0.25, 1000, 8000}));

TEST(Input_Meter, HighAndLowOfTheLastCompleteCycle)
{
    Input_Meter meter;
    meter.Update({}, INPUTS, 0);
    const std::vector<Edge> edges = Wave(10, 25, 3, 0);
    // Rise, fall: no complete cycle yet.
    Feed(meter, edges[0]);
    Feed(meter, edges[1]);
    EXPECT_EQ(meter.Measure(PIN11, 30).high_ms, 0);
    EXPECT_EQ(meter.Measure(PIN11, 30).low_ms, 0);
    for (std::size_t i = 2; i < edges.size(); ++i) {
        Feed(meter, edges[i]);
    }
    const Pin_Measure measure = meter.Measure(PIN11, 300);
    EXPECT_EQ(measure.high_ms, 25);
    EXPECT_EQ(measure.low_ms, 75);
    // A slower cycle replaces it at its rise.
    Feed(meter, At(300, 1));
    Feed(meter, At(310, 0));
    EXPECT_EQ(meter.Measure(PIN11, 320).high_ms, 25); // not complete yet
    Feed(meter, At(500, 1));
    EXPECT_EQ(meter.Measure(PIN11, 500).high_ms, 10);
    EXPECT_EQ(meter.Measure(PIN11, 500).low_ms, 190);
}

struct Latch_Case {
    Edge_Kind latch_edge;
    std::vector<int> levels;   // the pin's edges in turn (the pin starts low)
    std::vector<bool> latched; // after each
};

class Latch : public testing::TestWithParam<Latch_Case> {};

// Each edge of the pin's latch_edge sets the latch, which only Unlatch()
// clears; the other edges leave it as it is.
TEST_P(Latch, SetByItsEdgeAndClearedOnlyByUnlatch)
{
    const Latch_Case& c = GetParam();
    Input_Meter meter;
    meter.Set_Latch_Edge(PIN11, c.latch_edge);
    meter.Update({}, INPUTS, 0);
    EXPECT_FALSE(meter.Measure(PIN11, 0).latched);
    Millis t = 0;
    for (std::size_t i = 0; i < c.levels.size(); ++i) {
        t += 10;
        meter.Update({At(t, c.levels[i])}, INPUTS, t);
        EXPECT_EQ(meter.Measure(PIN11, t).latched, c.latched[i]) << "after edge " << i;
        // Later updates without an edge keep it.
        meter.Update({}, INPUTS, t + 5000);
        EXPECT_EQ(meter.Measure(PIN11, t + 5000).latched, c.latched[i]);
        if (c.latched[i]) {
            meter.Unlatch(PIN11);
            EXPECT_FALSE(meter.Measure(PIN11, t).latched);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Input_Meter, Latch,
    testing::Values(Latch_Case{Edge_Kind::rising, {1, 0, 1, 0}, {true, false, true, false}},
                    Latch_Case{Edge_Kind::falling, {1, 0, 1, 0}, {false, true, false, true}},
                    Latch_Case{Edge_Kind::both, {1, 0, 1, 0}, {true, true, true, true}}));

TEST(Input_Meter, LatchHoldsUntilUnlatched)
{
    Input_Meter meter;
    meter.Update({}, INPUTS, 0);
    meter.Update({At(100, 1), At(105, 0)}, INPUTS, 110); // a short pulse within one round
    EXPECT_TRUE(meter.Measure(PIN11, 60000).latched);
    meter.Unlatch(PIN11);
    EXPECT_FALSE(meter.Measure(PIN11, 60000).latched);
    meter.Update({At(200, 1)}, INPUTS, 200);
    EXPECT_TRUE(meter.Measure(PIN11, 200).latched);
}

// Outputs are not measured; a change of direction starts the pin again.
TEST(Input_Meter, OutputsReadNothingAndADirectionChangeStartsAgain)
{
    Input_Meter meter;
    meter.Update({}, INPUTS, 0);
    for (const Edge& edge : Wave(10, 25, 5, 0)) {
        meter.Update({edge, At(edge.seen, edge.level, PIN01)}, INPUTS, edge.seen);
    }
    const Pin_Measure output = meter.Measure(PIN01, 450);
    EXPECT_EQ(output.frequency_hz, 0);
    EXPECT_EQ(output.high_ms, 0);
    EXPECT_EQ(output.low_ms, 0);
    EXPECT_FALSE(output.latched);
    Pin_Measure input = meter.Measure(PIN11, 450);
    ASSERT_NEAR(input.frequency_hz, 10, 0.1);
    ASSERT_TRUE(input.latched);
    ASSERT_EQ(input.high_ms, 25);

    // Pin 11 an output, then an input again: nothing left of before.
    constexpr auto PIN11_OUT = static_cast<std::uint8_t>(INPUTS & ~(1u << PIN11));
    meter.Update({}, PIN11_OUT, 460);
    EXPECT_EQ(meter.Measure(PIN11, 460).frequency_hz, 0);
    EXPECT_FALSE(meter.Measure(PIN11, 460).latched);
    meter.Update({}, INPUTS, 470);
    input = meter.Measure(PIN11, 470);
    EXPECT_EQ(input.frequency_hz, 0);
    EXPECT_EQ(input.high_ms, 0);
    EXPECT_EQ(input.low_ms, 0);
    EXPECT_FALSE(input.latched);
    // The first sample's directions are taken as they are.
    Input_Meter fresh;
    fresh.Update({At(10, 1)}, INPUTS, 10);
    EXPECT_TRUE(fresh.Measure(PIN11, 10).latched);
}

TEST(Input_Meter, FrequencyIsRoundedToHundredths)
{
    Input_Meter meter;
    meter.Update({}, INPUTS, 0);
    // Rises 3 ms apart: 333.333... Hz.
    meter.Update({At(0, 1), At(1, 0), At(3, 1)}, INPUTS, 3);
    EXPECT_DOUBLE_EQ(meter.Measure(PIN11, 3).frequency_hz, 333.33);
}

} // namespace
