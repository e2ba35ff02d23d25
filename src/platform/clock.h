#pragma once
// Clocks.
//  - unix_seconds(): wall clock (Linux: clock_gettime; Windows: GetSystemTimePreciseAsFileTime),
//    whole seconds since 1970-01-01 UTC; 0 when the clock reads a time before 1970. Tests may
//    replace it (set_unix_seconds_source) to reach exact seconds.
//  - Monotonic intervals use std::chrono::steady_clock directly.
#include <cstdint>
#include <functional>

namespace qvk::platform {

std::uint64_t unix_seconds();

// Replaces the wall-clock source for the whole process; an empty function restores the system clock.
void set_unix_seconds_source(std::function<std::uint64_t()> source);

}  // namespace qvk::platform
