/*
 * Builds the desktop program's application context from build-time constants: one window
 * description, the product identity, the decoded icon and the page-side interface script. The
 * start URL is parsed first, so a malformed constant throws before any part of the context is
 * assembled.
 */
#include "app_config.h"

#include <stdexcept>
#include <string>
#include <variant>

#include "desktop_assets.h"

namespace qvk::desktop {

platform::AppContext generated_app_context() {
    platform::WindowConfig main_window{
        .label = std::string(kMainWindowLabel),
        .title = std::string(kMainWindowTitle),
        .start_url = std::string(kMainWindowStartUrl),
        .inner_size = kMainWindowSize,
        .min_inner_size = kMainWindowMinSize,
    };
    // The parse result is only checked. The window keeps the original string, and a parse error
    // becomes the exception text along with the URL.
    auto start = platform::Url::parse(main_window.start_url);
    if (auto* error = std::get_if<std::string>(&start)) {
        throw std::runtime_error("invalid start URL " + main_window.start_url + ": " + *error);
    }

    platform::AppContext context;
    context.identity = {
        .product_name = std::string(kProductName),
        .version = std::string(kVersion),
        .identifier = std::string(kIdentifier),
        .description = std::string(kDescription),
    };
    context.windows.push_back(std::move(main_window));
    context.default_icon = platform::decode_png_icon(assets::icon_png);
    context.global_scripts.emplace_back(platform::global_interface_script());
    return context;
}

}  // namespace qvk::desktop
