// What vboard writes about the modelled controller for its user.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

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
// outside, what an input reads; a wave's level at the board's clock) and its
// output latch (what the program wrote, what an output drives). Then one line
// for each pin whose wire is a wave: its frequency, duty, and the periods
// begun or that it has ended.
void Write_Wire_Report(std::FILE* out, const sio_model::Board& board);

// A frequency in thousandths of a hertz as --wave takes it: "2.5", "1000".
std::string Frequency_Text(std::uint64_t millihertz);

} // namespace vboard
