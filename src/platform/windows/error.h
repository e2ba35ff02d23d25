#pragma once
// Windows error codes as text, in the layout of the Linux layer: "{text} (os error {code})".
#include <string>

namespace qvk::platform::windows {

// The system's text for code (FormatMessageW); "os error {code}" alone where Windows has none.
std::string error_text(unsigned long code);
// error_text(GetLastError()).
std::string last_error_text();

}  // namespace qvk::platform::windows
