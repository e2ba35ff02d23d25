#pragma once
// Each layer's reading of the system's wall clock, behind the replaceable source of clock.h.
#include <cstdint>

namespace qvk::platform {

// Whole seconds since 1970-01-01 UTC; 0 for a time before 1970 or when the clock cannot be read.
std::uint64_t system_unix_seconds();

}  // namespace qvk::platform
