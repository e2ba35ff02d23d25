#include "panel/fatal.h"

#include <cstdlib>
#include <string>

#include "panel/log.h"
#include "platform/exit_code.h"
#include "platform/standard_error.h"

namespace qvk {

void fatal(std::string_view message) noexcept {
    try {
        log_line(std::string(message) + "\n");
    } catch (...) {
        // No memory for the joined line: its two parts, one after the other.
        platform::write_standard_error(message);
        platform::write_standard_error("\n");
    }
    std::_Exit(platform::kFatalExitCode);
}

}  // namespace qvk
