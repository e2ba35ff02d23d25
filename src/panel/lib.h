#pragma once
// The panel's entry and its listener.
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "panel/state.h"
#include "platform/socket.h"

namespace qvk {

inline constexpr int kListenBacklog = 128;

// Starts the panel from data_dir: token, accounts, shared records, background threads, then
// the listener on this thread. Never returns.
[[noreturn]] void run_panel(const std::string& data_dir, std::chrono::milliseconds sampler_pause = kSamplerPause);

inline constexpr const char* kPreferredDataDir = "/opt/qvk";

// preferred when that path is a directory (symbolic links followed; a path that cannot be
// read counts as none), else the working directory (lossily decoded), else ".".
std::string choose_data_dir(const std::string& preferred);
// choose_data_dir(kPreferredDataDir).
std::string choose_data_dir();

// Reads the trimmed token of token.txt in data_dir; "" when missing, unreadable or not UTF-8.
std::string read_token(const std::string& data_dir);

inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr const char* kDefaultPort = "8090";

// The address text from QVK_BIND, else QVK_HOST (default kDefaultHost) ":" QVK_PORT (default kDefaultPort).
std::string listen_address_text();

// Candidate socket addresses for an address text, or the error text.
std::variant<std::vector<platform::SocketAddress>, std::string> resolve_listen_address(const std::string& text);

// Binds the first candidate that can be bound and put into listening state, or the error.
std::variant<platform::Socket, std::string> bind_listener(const std::string& address_text);

// The lines printed when the address cannot be bound.
std::string bind_failure_advice(const std::string& address_text, const std::string& error);

// Accepts connections for ever, one detached thread each; while 1024 of them run, it waits for
// one to end before it accepts the next.
[[noreturn]] void accept_loop(const platform::Socket& listener, const PanelState& state);

// The listener: address, bind (or advice and exit code 1), log line, accept loop.
[[noreturn]] void serve(const PanelState& state);

}  // namespace qvk
