#pragma once
// Text helpers shared by the panel: UTF-8 decoding, Unicode white space, path joining.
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

// Joins two path texts with "/" unless the first is empty or already ends with "/".
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace qvk
