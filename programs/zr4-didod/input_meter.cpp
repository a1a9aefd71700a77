#include "input_meter.h"

#include <algorithm>
#include <cmath>

namespace zr4::didod {

namespace {

constexpr double MS_PER_S = 1000.0;

bool Latches(protocol::Edge_Kind kind, int level)
{
    return kind == protocol::Edge_Kind::both ||
           (kind == protocol::Edge_Kind::rising) == (level != 0);
}

} // namespace

void Input_Meter::Set_Gate(int index, Millis gate_ms)
{
    pins_.at(static_cast<std::size_t>(index)).gate_ms =
        std::clamp(gate_ms, MIN_GATE_MS, MAX_GATE_MS);
}

void Input_Meter::Set_Latch_Edge(int index, protocol::Edge_Kind edge)
{
    pins_.at(static_cast<std::size_t>(index)).latch_edge = edge;
}

void Input_Meter::Reset(Pin& pin)
{
    pin.rises.clear();
    pin.last_rise = -1;
    pin.previous_rise = -1;
    pin.last_fall = -1;
    pin.high_ms = 0;
    pin.low_ms = 0;
    pin.latched = false;
}

void Input_Meter::Take(Pin& pin, const Edge& edge)
{
    if (Latches(pin.latch_edge, edge.level)) {
        pin.latched = true;
    }
    if (edge.level == 0) {
        pin.last_fall = edge.seen;
        return;
    }
    // A rise after a rise and a fall completes a cycle: high, then low.
    if (pin.last_rise >= 0 && pin.last_fall >= pin.last_rise) {
        pin.high_ms = pin.last_fall - pin.last_rise;
        pin.low_ms = edge.seen - pin.last_fall;
    }
    pin.previous_rise = pin.last_rise;
    pin.last_rise = edge.seen;
    pin.rises.push_back(edge.seen);
}

void Input_Meter::Update(const std::vector<Edge>& edges, std::uint8_t inputs, Millis now)
{
    if (started_) {
        const auto changed = static_cast<std::uint8_t>(inputs ^ inputs_);
        for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
            if ((changed & (1u << i)) != 0) {
                Reset(pins_.at(static_cast<std::size_t>(i)));
            }
        }
    }
    inputs_ = inputs;
    started_ = true;
    for (const Edge& edge : edges) {
        if ((inputs & (1u << edge.index)) != 0) {
            Take(pins_.at(static_cast<std::size_t>(edge.index)), edge);
        }
    }
    for (Pin& pin : pins_) {
        while (!pin.rises.empty() && pin.rises.front() < now - pin.gate_ms) {
            pin.rises.pop_front();
        }
    }
}

double Input_Meter::Frequency(const Pin& pin, Millis now)
{
    if (pin.previous_rise < 0) {
        return 0; // no whole period yet
    }
    const Millis period = pin.last_rise - pin.previous_rise;
    // Silent for two gates, or two of the last periods where that is longer
    // (a wave slower than the gate keeps its reading between its edges).
    if (now - pin.last_rise > 2 * std::max(pin.gate_ms, period)) {
        return 0;
    }
    // The rises of the gate window: their count over the time between the
    // first and the last, which averages the poll's quantum away at high
    // rates; fewer than two there (a wave slower than the gate), the last
    // period.
    const auto first = std::lower_bound(pin.rises.begin(), pin.rises.end(), now - pin.gate_ms);
    const auto count = std::distance(first, pin.rises.end());
    double hz = 0;
    if (count >= 2 && pin.rises.back() > *first) {
        hz = static_cast<double>(count - 1) * MS_PER_S /
             static_cast<double>(pin.rises.back() - *first);
    } else if (period > 0) {
        hz = MS_PER_S / static_cast<double>(period);
    }
    return std::round(hz * 100.0) / 100.0;
}

Pin_Measure Input_Meter::Measure(int index, Millis now) const
{
    Pin_Measure measure;
    if ((inputs_ & (1u << index)) == 0) {
        return measure;
    }
    const Pin& pin = pins_.at(static_cast<std::size_t>(index));
    measure.frequency_hz = Frequency(pin, now);
    measure.high_ms = pin.high_ms;
    measure.low_ms = pin.low_ms;
    measure.latched = pin.latched;
    return measure;
}

void Input_Meter::Unlatch(int index)
{
    pins_.at(static_cast<std::size_t>(index)).latched = false;
}

} // namespace zr4::didod
