// The wall clock and its replaceable source.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"

namespace qvk::platform {
namespace {

// Reads the standard library clock directly in whole seconds, giving each check a reference apart
// from the platform layer.
std::uint64_t system_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(UnixSeconds, ReadsTheSystemClock) {
    const std::uint64_t before = system_now();
    const std::uint64_t reading = unix_seconds();
    // One second of slack on each side covers a second boundary passing between readings: before =
    // 100 and reading = 99 still passes, since 99 + 1 >= 100.
    EXPECT_GE(reading + 1, before);
    EXPECT_LE(reading, system_now() + 1);
}

TEST(UnixSeconds, ReplacedSourceHoldsUntilRestored) {
    set_unix_seconds_source([] { return std::uint64_t{1700000000}; });
    EXPECT_EQ(unix_seconds(), 1700000000u);
    // An empty function puts the system clock back, which must then read later than the fixed
    // value.
    set_unix_seconds_source({});
    EXPECT_GT(unix_seconds(), 1700000000u);
}

}  // namespace
}  // namespace qvk::platform
