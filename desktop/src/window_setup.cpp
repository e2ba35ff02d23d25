/*
 * Opens the desktop window. The application context is built on a new thread with
 * kContextThreadStack bytes of stack, the builder gets one setup hook that moves the main window
 * to the panel's URL, and the main thread is then handed to the event loop. A failure to create
 * that thread or to build the application ends the process through fatal.
 */
#include "window_setup.h"

#include <optional>
#include <utility>
#include <variant>

#include "app_config.h"
#include "panel/fatal.h"
#include "platform/thread.h"

namespace qvk::desktop {
namespace {

platform::AppContext context_on_own_thread() {
    std::optional<platform::AppContext> context;
    auto error = platform::run_on_new_thread(kContextThreadStack, [&context] { context = generated_app_context(); });
    if (error) fatal("unable to create thread with 8MiB stack: " + *error);
    return std::move(*context);
}

}  // namespace

void point_main_window_at_panel(platform::App& app, std::string panel_url) {
    auto window = app.window(kMainWindowLabel);
    if (!window) return;
    auto url = platform::Url::parse(panel_url);
    // A window that cannot go there stays on the page it shows, as the header says.
    if (auto* parsed = std::get_if<platform::Url>(&url)) (void)window->navigate(*parsed);
}

void open_window(std::string panel_url) {
    platform::AppBuilder builder;
    builder.setup([url = std::move(panel_url)](platform::App& app) mutable {
        // std::exchange moves the URL out and leaves the captured string empty, so the hook hands
        // over its string without copying it.
        point_main_window_at_panel(app, std::exchange(url, {}));
    });
    auto built = std::move(builder).build(context_on_own_thread());
    if (auto* error = std::get_if<std::string>(&built)) fatal(std::string(kProductName) + "启动失败: " + *error);
    platform::run(std::move(std::get<platform::Application>(built)));
}

}  // namespace qvk::desktop
