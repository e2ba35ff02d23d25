/*
 * Chooses the panel's loopback port by probing the range in ascending order, derives the listen
 * address, URL and environment variables from that one port, and polls until the panel accepts
 * connections. first_takeable_port and retry_connect take their tests as callables, and pick_port
 * and wait_for_panel supply the socket probes.
 */
#include "panel_start.h"

#include <thread>

#include "platform/socket.h"

namespace qvk::desktop {

std::uint16_t first_takeable_port(const std::function<bool(std::uint16_t)>& can_take) {
    // The counter is 32-bit so the loop would still end even if kLastPort were 65535. With
    // 18793..18899 there are 107 candidates.
    for (std::uint32_t port = kFirstPort; port <= kLastPort; ++port) {
        if (can_take(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
    }
    return kFallbackPort;
}

std::uint16_t pick_port() {
    return first_takeable_port([](std::uint16_t port) { return platform::can_listen_loopback(port, kPortTestBacklog); });
}

std::string listen_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string panel_url(std::uint16_t port) { return "http://" + listen_address(port) + "/"; }

std::vector<std::pair<std::string, std::string>> panel_environment(std::uint16_t port) {
    return {
        {"QVK_BIND", listen_address(port)},
        {"QVK_PORT", std::to_string(port)},
        {"QVK_NO_AUTH", "1"},
    };
}

void retry_connect(const std::function<bool()>& try_connect, const std::function<void()>& pause, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (try_connect()) return;
        pause();
    }
}

void wait_for_panel(std::uint16_t port) {
    retry_connect([port] { return platform::can_connect_loopback(port); },
                  [] { std::this_thread::sleep_for(kPanelWaitPause); }, kPanelWaitTries);
}

}  // namespace qvk::desktop
