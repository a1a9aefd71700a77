// Captures what a piece of code writes to standard output and standard
// error, byte for byte.
#pragma once

#include <functional>
#include <string>

struct Console {
    std::string out;
    std::string err;
};

// Runs `body` with file descriptors 1 and 2 sent to temporary files and
// returns what arrived there; stdio buffers are flushed before and after.
Console Capture_Console(const std::function<void()>& body);

// Runs `body` with descriptors 0, 1 and 2 closed, as a program started with
// its standard streams closed sees them, and opens them again afterwards.
// `body` must not print.
void Without_Standard_Streams(const std::function<void()>& body);
