/*
 * Gives the system time as whole seconds since the Unix epoch, read from the precise FILETIME
 * clock.
 */
#include <windows.h>

#include "platform/common/clock_source.h"

namespace qvk::platform {
namespace {

// FILETIME counts 100 ns intervals since 1601-01-01 UTC.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;

}  // namespace

std::uint64_t system_unix_seconds() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // A time before the epoch gives 0; otherwise seconds are truncated, so the epoch plus
    // 25,000,000 ticks gives 2.
    return ticks < kUnixEpochTicks ? 0 : (ticks - kUnixEpochTicks) / kTicksPerSecond;
}

}  // namespace qvk::platform
