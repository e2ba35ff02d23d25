// quorvane: the desktop program. Starts the panel inside this process on a free loopback port,
// in no-login mode, and shows it in the program's window. Reads no arguments.
#include <exception>
#include <string>

#include "panel/data_dir.h"
#include "panel/fatal.h"
#include "panel/log.h"
#include "panel/panel.h"
#include "panel_start.h"
#include "platform/env.h"
#include "platform/thread.h"
#include "window_setup.h"

namespace {

using namespace qvk;

void set_panel_environment(std::uint16_t port) {
    for (const auto& [name, value] : desktop::panel_environment(port)) {
        if (auto error = platform::set_env(name.c_str(), value))
            fatal("failed to set environment variable " + name + " to \"" + value + "\": " + *error);
    }
}

// A failure of the panel ends only its own thread; the window stays.
// A bind failure ends the process (exit code 1), as it must: no panel would ever answer the window.
void start_panel_thread(std::string data_dir) {
    auto error = platform::start_detached(platform::kDefaultStackBytes, [dir = std::move(data_dir)]() noexcept {
        try {
            run_panel(dir);
        } catch (const std::exception& e) {
            log_line(std::string("[panel] stopped: ") + e.what() + "\n");
        } catch (...) {
            log_line("[panel] stopped\n");
        }
    });
    if (error) fatal("failed to spawn thread: " + *error);
}

[[noreturn]] void run_desktop() {
    const std::uint16_t port = desktop::pick_port();
    std::string url = desktop::panel_url(port);
    set_panel_environment(port);
    start_panel_thread(choose_data_dir());
    desktop::wait_for_panel(port);
    desktop::open_window(std::move(url));
}

}  // namespace

int main() { qvk::run_or_fatal(run_desktop); }
