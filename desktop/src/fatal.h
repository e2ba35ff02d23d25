#pragma once
// A fatal error of the main thread: the message on standard error, platform::kFatalExitCode.
#include <string>

namespace qvk::desktop {

[[noreturn]] void fatal(const std::string& message);

}  // namespace qvk::desktop
