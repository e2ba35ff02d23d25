#pragma once
// Texts are UTF-8 inside the program and UTF-16 at the Windows calls (the wide APIs).
#include <optional>
#include <string>
#include <string_view>

namespace qvk::platform::windows {

// Bytes that are not valid UTF-8 become U+FFFD, one for each maximal invalid subsequence.
std::wstring to_wide(std::string_view utf8);

// nullopt when the text holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::wstring_view wide);

}  // namespace qvk::platform::windows
