#pragma once
// A URL as it is handed to another program on its command line.
//  - url_argument: Linux: the URL as it is. Windows: every byte outside printable ASCII (the
//    bytes of each non-ASCII character in UTF-8, control characters), blank and quotation mark
//    percent-encoded, other bytes (a "%" of an escape among them) as they are. A program whose
//    entry point is main gets its command line in the ANSI code page, converted with best fit:
//    a look-alike such as U+FF3C or U+FF02 would arrive as "\" or '"', and a quotation mark
//    would end the argument.
#include <string>
#include <string_view>

namespace qvk::platform {

std::string url_argument(std::string_view url);

}  // namespace qvk::platform
