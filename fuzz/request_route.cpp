// Raw request bytes to reply bytes, as one connection would carry them, without a socket.
// Outside programs are out of reach: PATH names an empty directory, so every nvidia-smi,
// curl or engine start fails at once, and the working directory is a fresh temp directory.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "fuzz_input.h"
#include "panel/http.h"
#include "panel/router.h"
#include "panel/state.h"

namespace {

char fuzz_dir[] = "/tmp/qvk-fuzz-route.XXXXXX";

void remove_fuzz_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(fuzz_dir, ignored);
}

const qvk::PanelState& fuzz_state() {
    static const qvk::PanelState state = [] {
        const char* dir = ::mkdtemp(fuzz_dir);
        if (dir == nullptr) std::abort();
        std::atexit(remove_fuzz_dir);
        std::filesystem::create_directory(std::filesystem::path(dir) / "empty-path");
        ::setenv("PATH", (std::string(dir) + "/empty-path").c_str(), 1);
        ::unsetenv("QVK_NO_AUTH");
        std::filesystem::current_path(dir);
        // An empty token authorises no control action; the one account lets logins get far.
        std::vector<qvk::User> users{{"admin", qvk::hex_digest("fuzz-password")}};
        return qvk::make_panel_state(qvk::new_auth_state("", std::move(users)));
    }();
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qvk::PanelState& state = fuzz_state();
    if (size > qvk::kMaxRequestBytes) return 0;
    std::string text = qvk::fuzz::decoded(data, size);
    qvk::HandlerReply reply;
    if (auto request = qvk::split_request(text)) {
        request->peer_address = size % 2 ? "127.0.0.1" : "192.0.2.7";
        request->loopback_listener = true;
        reply = qvk::route(*request, state);
    } else {
        reply = qvk::bad_request_reply();
    }
    std::string wire = qvk::format_reply(reply);
    if (wire.rfind("HTTP/1.1 ", 0) != 0) std::abort();
    return 0;
}
