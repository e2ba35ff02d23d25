#pragma once
// Hashing and comparison for secrets. Random bytes come from random.h.
//  - sha256: the SHA-256 digest of bytes, 32 raw bytes. Throws std::runtime_error when the
//    system's hash cannot run.
//  - constant_time_equal: whether a and b hold the same bytes, in a time that tells nothing of
//    where they differ. Texts of different lengths compare unequal at once.
#include <cstddef>
#include <string>
#include <string_view>

namespace qvk::platform {

inline constexpr std::size_t kSha256Bytes = 32;

std::string sha256(std::string_view bytes);
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace qvk::platform
