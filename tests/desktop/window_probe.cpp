// A window of the window layer on the URL given as the one argument, for the tests.
#include <cstdio>
#include <string>
#include <variant>

#include "platform/window.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    using namespace qvk::platform;
    AppContext context;
    context.identity = {.product_name = "Probe", .version = "0", .identifier = "qvk.window.probe", .description = ""};
    context.windows.push_back({.label = "main", .title = "window probe", .start_url = argv[1],
                               .inner_size = {640, 480}, .min_inner_size = {320, 240}});
    context.global_scripts.emplace_back(global_interface_script());
    auto built = AppBuilder().build(std::move(context));
    if (auto* error = std::get_if<std::string>(&built)) {
        std::fprintf(stderr, "%s\n", error->c_str());
        return 101;
    }
    run(std::move(std::get<Application>(built)));
}
