#pragma once
// A fatal error of the main thread: the message on standard error, exit code 101.
#include <string>

namespace qvk::desktop {

inline constexpr int kFatalExitCode = 101;

[[noreturn]] void fatal(const std::string& message);

}  // namespace qvk::desktop
