// qvk-panel: the panel alone, in the foreground. Reads no arguments and sets no variable.
#include <cstdlib>
#include <exception>

#include "panel/lib.h"
#include "panel/log.h"
#include "platform/exit_code.h"

int main() {
    try {
        qvk::run_panel(qvk::choose_data_dir());
    } catch (const std::exception& e) {
        qvk::log_line(std::string(e.what()) + "\n");
    }
    std::_Exit(qvk::platform::kFatalExitCode);  // the background threads may be running
}
