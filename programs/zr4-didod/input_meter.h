// Frequency, pulse width and latch of the input pins, worked out from their
// debounced edges alone: the board has no counter of its own, so what a
// poll does not see is not measured (a pulse must be longer than the poll
// period plus its jitter). Pure: the daemon feeds it the edges of each poll
// and asks it with the monotonic time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "pin_access.h"
#include "protocol.h"

namespace zr4::didod {

class Input_Meter {
public:
    // [pin NN] gate_ms: the window the frequency is counted over.
    static constexpr Millis DEFAULT_GATE_MS = 1000;
    static constexpr Millis MIN_GATE_MS = 100;
    static constexpr Millis MAX_GATE_MS = 60000;

    void Set_Gate(int index, Millis gate_ms);
    // [pin NN] latch_edge: the edges that set the latch.
    void Set_Latch_Edge(int index, protocol::Edge_Kind edge);

    // The edges found since the last call (in the order the polls found
    // them) and the directions now, bit i set for an input. Edges of outputs
    // are not measured; a pin whose direction differs from the last call's
    // starts again from nothing (no frequency, no cycle, latch cleared).
    void Update(const std::vector<Edge>& edges, std::uint8_t inputs, Millis now);

    // The pin's frequency (rounded to hundredths of a hertz), high and low
    // times and latch at `now`; all zero and false for an output. `pulses`
    // is not the meter's and stays 0.
    Pin_Measure Measure(int index, Millis now) const;
    void Unlatch(int index);

private:
    struct Pin {
        Millis gate_ms = DEFAULT_GATE_MS;
        protocol::Edge_Kind latch_edge = protocol::Edge_Kind::rising;
        std::deque<Millis> rises; // the rising edges of the last gate, oldest first
        Millis last_rise = -1;    // the last two rising edges, -1 before them
        Millis previous_rise = -1;
        Millis last_fall = -1;
        Millis high_ms = 0; // of the last complete cycle
        Millis low_ms = 0;
        bool latched = false;
    };
    void Take(Pin& pin, const Edge& edge);
    static void Reset(Pin& pin);
    static double Frequency(const Pin& pin, Millis now);

    std::array<Pin, ZR4DIDO_PIN_COUNT> pins_{};
    std::uint8_t inputs_ = 0;
    bool started_ = false;
};

} // namespace zr4::didod
