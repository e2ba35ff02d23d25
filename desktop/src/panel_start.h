#pragma once
// The desktop program's start of the panel: port choice, the panel's address and variables,
// and the wait until it accepts connections.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "panel/listener.h"

namespace qvk::desktop {

inline constexpr std::uint16_t kFirstPort = 18793;
inline constexpr std::uint16_t kLastPort = 18899;
inline constexpr std::uint16_t kFallbackPort = kFirstPort;
inline constexpr int kPortTestBacklog = kListenBacklog;  // the test listens as the panel will
inline constexpr int kPanelWaitTries = 80;
inline constexpr std::chrono::milliseconds kPanelWaitPause{100};

// The first port from kFirstPort to kLastPort, ascending, for which can_take is true;
// kFallbackPort when there is none.
std::uint16_t first_takeable_port(const std::function<bool(std::uint16_t)>& can_take);

// The first port of the range that can be bound and put into listening state on 127.0.0.1
// (the test socket is closed at once); kFallbackPort when none can.
std::uint16_t pick_port();

// "http://127.0.0.1:<port>/"
std::string panel_url(std::uint16_t port);
// "127.0.0.1:<port>"
std::string listen_address(std::uint16_t port);

// QVK_BIND, QVK_PORT and QVK_NO_AUTH with their values, in the order they are set.
std::vector<std::pair<std::string, std::string>> panel_environment(std::uint16_t port);

// Calls try_connect up to `tries` times until it succeeds, calling pause after each failed
// try (the last one included).
void retry_connect(const std::function<bool()>& try_connect, const std::function<void()>& pause, int tries);

// Waits until 127.0.0.1:port accepts a connection (closed at once, nothing sent), at most
// kPanelWaitTries tries kPanelWaitPause apart; returns silently either way.
void wait_for_panel(std::uint16_t port);

}  // namespace qvk::desktop
