#pragma once
// The listener: its address, the listening socket, and the loop that hands each connection to a
// thread of its own.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "panel/http.h"
#include "panel/state.h"
#include "platform/socket.h"

namespace qvk {

inline constexpr int kListenBacklog = 128;
// Beyond this many connections at once, the rest wait in the listen backlog.
inline constexpr std::size_t kMaxConnections = 1024;

// Small enough that the stacks of many short-lived connection threads are reused rather than
// mapped afresh; deep enough for everything a request does (large buffers live on the heap).
inline constexpr std::size_t kConnectionStackBytes = 512 * 1024;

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

// How often a loop that can be stopped looks whether it is.
inline constexpr std::chrono::milliseconds kAcceptStopCheck{50};

// Accepts connections, one detached thread each, answered within request_deadline. While
// kMaxConnections of them run, each connection it accepts ends the one that has waited longest
// for its request (without a reply); when none of them waits, it waits for one to end before it accepts
// the next. Once stop is requested it returns at its next look, due every kAcceptStopCheck;
// connections already handed on run to their end. With a token that cannot be stopped, the
// default, it never returns.
void accept_loop(const platform::Socket& listener, const PanelState& state, std::stop_token stop = {},
                 std::chrono::milliseconds request_deadline = kRequestDeadline);

// The listener: address, bind (or advice and exit code 1), log line, accept loop.
[[noreturn]] void serve(const PanelState& state);

}  // namespace qvk
