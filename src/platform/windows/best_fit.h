#pragma once
// What a program that reads its command line or file names in the ANSI code page sees of a name.
#include <string_view>

#include <windows.h>

namespace qvk::platform::windows {

// Whether the code page's best-fit conversion (WideCharToMultiByte) turns a non-ASCII character
// of the UTF-8 text into ASCII: under 1252 U+FF3C and U+2216 become "\", U+FF0E ".", U+FF02 and
// U+02BA '"', U+FF1A ":"; under 932 U+00A5 becomes "\". A character with no mapping (the
// default character "?") does not count. Never for UTF-8, which converts exactly.
bool best_fit_gives_ascii(std::string_view utf8, UINT code_page);

}  // namespace qvk::platform::windows
