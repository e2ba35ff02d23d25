#pragma once
// Log lines go to standard error, each written in one piece so threads never interleave.
#include <string_view>

namespace qvk {

void log_line(std::string_view text);

}  // namespace qvk
