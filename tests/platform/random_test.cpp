// Random bytes from the system's secure source.
#include <gtest/gtest.h>

#include <set>

#include "platform/random.h"

namespace qvk::platform {
namespace {

TEST(SecureRandomBytes, GivesTheCountAskedFor) {
    for (std::size_t count : {0u, 1u, 32u, 100000u}) EXPECT_EQ(secure_random_bytes(count).size(), count);
}

TEST(SecureRandomBytes, DrawsDiffer) {
    std::set<std::string> draws;
    for (int i = 0; i < 16; ++i) draws.insert(secure_random_bytes(16));
    EXPECT_EQ(draws.size(), 16u);
}

TEST(SecureRandomBytes, EveryByteValueTurnsUp) {
    const std::string bytes = secure_random_bytes(100000);
    std::set<unsigned char> seen(bytes.begin(), bytes.end());
    EXPECT_EQ(seen.size(), 256u);
}

}  // namespace
}  // namespace qvk::platform
