// What --set and --pin do to the modelled controller before the program
// starts (or, without a program, to the state file).
#pragma once

#include <vector>

#include "options.h"
#include "sio_model.h"

namespace vboard {

// Writes the registers, then the pins (in the controller at 0x2E, through
// the board's pin map), each in the order given, so the last word counts.
void Apply_Stimulus(sio_model::Board_State& state, const std::vector<Register_Setting>& settings,
                    const std::vector<Pin_Setting>& pins);

} // namespace vboard
