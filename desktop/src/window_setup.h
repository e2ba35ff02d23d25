#pragma once
// The window's set-up: the context built on a thread of its own, the one setup hook, and the
// hand-over of the main thread to the event loop.
#include <cstddef>
#include <string>

#include "platform/window.h"

namespace qvk::desktop {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;  // bytes

// The setup hook: turns the window "main" to panel_url. No window, a URL that does not parse
// or a navigation error leave the window where it is; nothing is reported.
void point_main_window_at_panel(platform::App& app, std::string panel_url);

// Builds the application with the hook and runs its event loop; never returns. A failure to
// build ends the process with platform::kFatalExitCode and a message on standard error.
[[noreturn]] void open_window(std::string panel_url);

}  // namespace qvk::desktop
