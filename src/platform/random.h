#pragma once
// Secure random bytes from the operating system's CSPRNG (never rand() or a seeded engine).
// Throws std::runtime_error when the source cannot deliver, which never happens on a sane system.
#include <cstddef>
#include <string>

namespace qvk::platform {

std::string secure_random_bytes(std::size_t count);

}  // namespace qvk::platform
