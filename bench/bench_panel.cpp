// The panel with a full history: 300 sampler cycles, then the ordinary listener.
// qvk-bench-panel <address> <answers dir>
// Before serving, it writes the body bytes of the routes under test into <answers dir>
// (path by path), and each whole reply beside its body (path + ".reply"), so that the other
// servers answer the very same bytes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "panel/http.h"
#include "panel/listener.h"
#include "panel/router.h"
#include "panel/state.h"

namespace {

constexpr const char* kRoutesUnderTest[] = {"/api/health", "/chart.js", "/api/history", "/api/state"};

// The route's reply exactly as it goes out on the wire.
std::string wire_reply(const qvk::PanelState& state, const std::string& path) {
    qvk::RawRequest request;
    request.method = "GET";
    request.target = path;
    request.peer_address = "127.0.0.1";
    request.loopback_listener = true;
    return qvk::format_reply(qvk::route(request, state));
}

void write_answers(const qvk::PanelState& state, const std::filesystem::path& dir) {
    for (const char* path : kRoutesUnderTest) {
        std::filesystem::path file = dir / std::string(path).substr(1);
        std::filesystem::create_directories(file.parent_path());
        const std::string whole = wire_reply(state, path);
        std::ofstream(file, std::ios::binary) << whole.substr(whole.find("\r\n\r\n") + 4);
        std::ofstream(file.string() + ".reply", std::ios::binary) << whole;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <address> <answers dir>\n", argv[0]);
        return 2;
    }
    qvk::PanelState state = qvk::make_panel_state(qvk::new_auth_state("", {}));
    for (std::size_t i = 0; i < qvk::kHistoryCapacity; ++i) qvk::sampler_cycle(state.model_status, state.history);
    write_answers(state, argv[2]);

    auto bound = qvk::bind_listener(argv[1]);
    if (auto* error = std::get_if<std::string>(&bound)) {
        std::fprintf(stderr, "cannot listen on %s: %s\n", argv[1], error->c_str());
        return 1;
    }
    std::fprintf(stderr, "listening on %s\n", argv[1]);
    qvk::accept_loop(std::get<qvk::platform::Socket>(bound), state);
}
