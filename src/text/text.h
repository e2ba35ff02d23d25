#pragma once
// Text helpers below the platform layer and the panel: UTF-8 decoding, Unicode white space,
// lines, header lines, decimal numbers.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvk {

// Decodes bytes as UTF-8, one U+FFFD for each maximal invalid subsequence.
std::string decode_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space: U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
// U+2029, U+202F, U+205F, U+3000. Input must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);
// Splits at runs of Unicode white space; no empty tokens.
std::vector<std::string_view> split_unicode_space(std::string_view text);

std::string ascii_lower(std::string_view text);

// Lines split at "\n"; a "\r" just before a "\n" belongs to the line break. No line follows a
// final "\n" and an empty text has none.
// next_line takes the next line off the front of rest; nullopt once rest is empty.
std::optional<std::string_view> next_line(std::string_view& rest);
std::vector<std::string_view> split_lines(std::string_view text);

// A header line "<name>:<value>": the value, trimmed of Unicode white space, of a line that
// begins with lower_prefix (a lower-case name and its colon, no blank between), letter case
// aside; nullopt for any other line. The line need not be valid UTF-8.
std::optional<std::string_view> header_line_value(std::string_view line, std::string_view lower_prefix);

enum class AboveLimit { Refuse, Saturate };
// A decimal number of ASCII digits only (no sign, no blank), at least one. nullopt for any other
// text; a value above limit is refused, or with Saturate read as limit.
std::optional<std::uint64_t> parse_decimal(std::string_view digits,
                                           std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
                                           AboveLimit above = AboveLimit::Refuse);

}  // namespace qvk
