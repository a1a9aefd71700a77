#pragma once

#include <cstdint>
#include <ctime>

namespace zr4::common {

// Milliseconds and microseconds of CLOCK_MONOTONIC, now: deadlines and
// durations that wall-clock steps cannot bend.
using Millis = std::int64_t;

inline std::int64_t Monotonic_Us()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

inline Millis Monotonic_Ms()
{
    return Monotonic_Us() / 1000;
}

} // namespace zr4::common
