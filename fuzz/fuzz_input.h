#pragma once
// What every fuzz entry shares: the input as text, as the panel would have decoded it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/text.h"

namespace qvk::fuzz {

inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Outside text reaches the panel's parsers only after the lossy UTF-8 decoding.
inline std::string decoded(const std::uint8_t* data, std::size_t size) {
    return decode_utf8_lossy(bytes_of(data, size));
}

}  // namespace qvk::fuzz
