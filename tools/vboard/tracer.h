// Runs a program as vboard's traced child and serves its port accesses and
// those of every process and thread it creates.
#pragma once

#include "port_access.h"

namespace vboard {

// vboard's own failures, kept apart from the program's statuses in the way
// env(1) and timeout(1) do it.
constexpr int STATUS_VBOARD_ERROR = 125;
constexpr int STATUS_CANNOT_EXECUTE = 126;
constexpr int STATUS_NOT_FOUND = 127;
constexpr int STATUS_SIGNAL_BASE = 128;

// Runs `program` (null-terminated, program[0] looked up in PATH) until it
// ends; returns its exit status, 128+N when signal N killed it, or one of
// vboard's own statuses with a message on standard error.
int Run_Traced(Port_Machine& machine, char** program);

} // namespace vboard
