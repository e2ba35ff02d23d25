#include "fatal.h"

#include <cstdlib>

#include "panel/log.h"
#include "platform/exit_code.h"

namespace qvk::desktop {

void fatal(const std::string& message) {
    log_line(message + "\n");
    std::_Exit(platform::kFatalExitCode);  // other threads may run: no static destructors under them
}

}  // namespace qvk::desktop
