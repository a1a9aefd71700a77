// What vboard writes about the modelled controller for its user.
#pragma once

#include <cstdio>

#include "sio_model.h"

namespace vboard {

// The registers that are not 0, and whether a controller is in
// configuration mode, one line each, in the --set syntax.
void Write_Dump(std::FILE* out, const sio_model::Board& board);

} // namespace vboard
