#pragma once
// Full Unicode upper-casing, the same on every platform: the full case mappings of the
// Unicode Character Database for the root locale (no language rules), so "ß" becomes "SS"
// and "ſ" becomes "S".
#include <string>
#include <string_view>

namespace qvk {

// Bytes that are not valid UTF-8 are read first as decode_utf8_lossy reads them: one U+FFFD
// for each maximal invalid subsequence.
std::string unicode_upper(std::string_view utf8);

}  // namespace qvk
