#pragma once
// The program's standard error stream, unbuffered (Linux: write(2) on descriptor 2; Windows:
// WriteFile on the standard error handle, the bytes as they are).
#include <string_view>

namespace qvk::platform {

// Writes every byte, retrying after partial writes and interruptions, in as few system calls as
// the system allows, so that texts written by two threads at once do not interleave inside one
// call. A stream that is closed or broken loses the text; nothing is reported.
void write_standard_error(std::string_view text);

}  // namespace qvk::platform
