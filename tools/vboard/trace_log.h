// The --trace file: one line per port system call, port access and violation.
#pragma once

#include <string>

namespace vboard {

// Opens `path` for appending; false with `error` set when it cannot be.
bool Open_Trace(const char* path, std::string& error);

// Appends one line (the newline is added); does nothing without a trace.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace vboard
