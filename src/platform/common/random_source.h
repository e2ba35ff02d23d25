#pragma once
// Each layer's secure random source, behind secure_random_bytes of random.h.
#include <cstddef>

namespace qvk::platform {

// Fills the size bytes at data; false when the source cannot deliver.
[[nodiscard]] bool fill_secure_random(char* data, std::size_t size);

}  // namespace qvk::platform
