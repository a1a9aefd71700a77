// What vboard writes about the modelled controller for its user.
#pragma once

#include <cstdio>

#include "sio_model.h"

namespace vboard {

// The registers that are not 0 (a GPIO data register: its latch), the GPIO
// wires that are high (`2e:7:ed:wires=48`), and whether a controller is in
// configuration mode, one line each, in the --set syntax.
void Write_Dump(std::FILE* out, const sio_model::Board& board);

// The eight pins' directions and levels, in the layout of ZR4_DIDO -all,
// read as ZR4_DIDO would read them from the controller at 0x2E (an absent
// controller answers 0xFF).
void Write_Pin_Report(std::FILE* out, const sio_model::Board& board);

// Two more rows in the same layout: each pin's wire (the level driven from
// outside, what an input reads) and its output latch (what the program
// wrote, what an output drives).
void Write_Wire_Report(std::FILE* out, const sio_model::Board& board);

} // namespace vboard
