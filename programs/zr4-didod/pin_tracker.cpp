/*
 * Turns each poll's sample into debounced edges. Update first stores the latest snapshot, then
 * compares every pin's sampled level with its debounced bit. A differing level is timed from the
 * first poll that saw it until it has lasted debounce_ms.
 */
#include "pin_tracker.h"

namespace zr4::didod {

void Pin_Tracker::Set_Debounce(int index, int milliseconds)
{
    pins_.at(static_cast<std::size_t>(index)).debounce_ms = milliseconds;
}

std::uint32_t Pin_Tracker::Count(int index) const
{
    return pins_.at(static_cast<std::size_t>(index)).count;
}

void Pin_Tracker::Clear(int index)
{
    pins_.at(static_cast<std::size_t>(index)).count = 0;
}

void Pin_Tracker::Update(const Sample& sample, std::vector<Edge>& edges)
{
    latest_.levels = sample.snapshot.levels;
    // Directions change only on samples that read them; a sample of levels alone keeps the last
    // ones.
    if (sample.directions) {
        latest_.inputs = sample.snapshot.inputs;
    }
    if (!started_) {
        debounced_ = sample.snapshot.levels;
        started_ = true;
        return;
    }
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        Pin& pin = pins_.at(static_cast<std::size_t>(i));
        const auto bit = static_cast<std::uint8_t>(1u << i);
        const int level = (sample.snapshot.levels & bit) != 0 ? 1 : 0;
        const int stable = (debounced_ & bit) != 0 ? 1 : 0;
        if (level == stable) {
            pin.pending = false; // a pulse shorter than the debounce time
            continue;
        }
        if (!pin.pending) {
            pin.pending = true;
            pin.since = sample.mono;
            pin.since_real = sample.real;
        }
        // With debounce_ms 20 and polls at 0, 10 and 20: the level is first seen at 0 and still
        // pending at 10 (10 < 20). It is counted at 20 as an edge whose seen time is 0; with 0 it
        // counts on its first poll.
        if (sample.mono - pin.since < pin.debounce_ms) {
            continue;
        }
        pin.pending = false;
        debounced_ = static_cast<std::uint8_t>(debounced_ ^ bit);
        ++pin.count;
        edges.push_back({.index = i,
                         .level = level,
                         .count = pin.count,
                         .seen = pin.since,
                         .time = pin.since_real});
    }
}

} // namespace zr4::didod
