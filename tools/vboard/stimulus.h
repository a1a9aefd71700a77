// What --set and --pin do to the modelled controller before the program
// starts (or, without a program, to the state file).
#pragma once

#include <cstdint>
#include <vector>

#include "options.h"
#include "sio_model.h"

namespace vboard {

// Writes the registers, then the pins (in the controller at 0x2E, through
// the board's pin map), each in the order given, so the last word counts.
// A wave starts at `now_ns` (CLOCK_MONOTONIC); a --pin on its pin, or a
// --set of its data register, ends it.
void Apply_Stimulus(sio_model::Board_State& state, const std::vector<Register_Setting>& settings,
                    const std::vector<Pin_Setting>& pins, std::int64_t now_ns = 0);

} // namespace vboard
