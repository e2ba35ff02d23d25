#pragma once
// The panel's one JSON type: nlohmann::json, whose std::map objects keep keys in byte order.
// Only named here; files that use its values include <nlohmann/json.hpp>.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qvk {

using Json = nlohmann::json;

inline constexpr int kMaxJsonDepth = 128;

// Exactly one JSON value with only JSON white space around it, nested at most max_depth
// levels; nullopt otherwise.
std::optional<Json> parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// Compact JSON: no white space, keys in byte order, only '"', '\\' and control characters
// escaped, everything else as plain UTF-8 (invalid bytes become U+FFFD).
std::string dump_json(const Json& value);

// A non-negative integer that fits in 64 bits (fractions and exponents excluded).
std::optional<std::uint64_t> json_u64(const Json& value);

// The member's string, when value is an object holding a string under key.
std::optional<std::string> json_string_member(const Json& value, std::string_view key);

}  // namespace qvk
