// Debounce and edge counting for the eight pins, fed one sample per poll:
// the levels, and the directions when the poll read them (a snapshot);
// otherwise the directions of the last snapshot stay.
// A pin's new level counts once every poll has seen it for debounce_ms
// (at once with 0); the edge carries the time of the first poll that saw it.
// Every pin is watched, whatever its direction, so that a change made by
// anyone (another program, this daemon's own writes) is seen alike.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <vector>

#include "pin_access.h"
#include "zr4dido.h"

namespace zr4::didod {

struct Sample {
    zr4dido_snapshot snapshot{};
    bool directions = true; // snapshot.inputs was read (false: the levels alone)
    Millis mono = 0;        // CLOCK_MONOTONIC
    timespec real{};        // CLOCK_REALTIME
};

class Pin_Tracker {
public:
    void Set_Debounce(int index, int milliseconds);

    // The first sample's levels are taken as they are, without an edge;
    // later ones append the edges they complete to `edges`.
    void Update(const Sample& sample, std::vector<Edge>& edges);

    bool Started() const { return started_; }
    const zr4dido_snapshot& Latest() const { return latest_; }
    // Debounced levels, bit i for the pin with index i.
    std::uint8_t Debounced() const { return debounced_; }
    std::uint32_t Count(int index) const;
    void Clear(int index);

private:
    struct Pin {
        int debounce_ms = 0;
        bool pending = false; // a new level seen, not yet stable long enough
        Millis since = 0;
        timespec since_real{};
        std::uint32_t count = 0;
    };
    std::array<Pin, ZR4DIDO_PIN_COUNT> pins_{};
    zr4dido_snapshot latest_{};
    std::uint8_t debounced_ = 0;
    bool started_ = false;
};

} // namespace zr4::didod
