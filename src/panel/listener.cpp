#include "panel/listener.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>

#include "panel/log.h"
#include "panel/turns.h"
#include "platform/env.h"
#include "platform/heap.h"
#include "platform/os_texts.h"
#include "platform/thread.h"
#include "text/text.h"

namespace qvk {
namespace {

constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
// The heaps connection threads share: the main one, which a trim empties, and one more; more
// keep more memory after a burst, fewer cost throughput.
constexpr int kConnectionHeaps = 2;
// A burst is over once no connection has come for this long after the last one ended.
constexpr std::chrono::seconds kBurstOver{1};

// A decimal port: digits only (when plus_allowed, one leading "+"), 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text, bool plus_allowed) {
    if (plus_allowed && text.starts_with('+')) text.remove_prefix(1);
    auto value = parse_decimal(text, std::numeric_limits<std::uint16_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// "a.b.c.d:port" or "[v6]:port" / "[v6%zone]:port".
std::optional<platform::SocketAddress> literal_socket_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto ip = text.substr(1, close - 1);
        if (ip.find(':') == std::string_view::npos) return std::nullopt;
        auto port = parse_port(text.substr(close + 2), false);
        if (!port) return std::nullopt;
        auto address = platform::numeric_address(ip, *port, /*allow_zone=*/true);
        if (!address || !address->is_ipv6()) return std::nullopt;
        return address;
    }
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto ip = text.substr(0, colon);
    if (ip.find(':') != std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(colon + 1), false);
    if (!port) return std::nullopt;
    auto address = platform::numeric_address(ip, *port);
    if (!address || !address->is_ipv4()) return std::nullopt;
    return address;
}

// On the thread whose connection was the last to end: once the burst is over, the memory its
// connection threads used goes back, stacks kept for reuse included.
void give_back_after_burst(TurnGate& connections) {
    if (!connections.stays_empty_for(kBurstOver)) return;
    platform::give_back_free_memory();
    platform::release_cached_stacks();
}

// Whether a connection may be waiting to be accepted. A loop that cannot be stopped blocks in
// the accept itself; one that can waits on the listening socket a tick at a time, which wakes
// it on every system alike without closing the socket under a blocked accept.
bool connection_may_wait(const platform::Socket& listener, const std::stop_token& stop) {
    if (!stop.stop_possible()) return true;
    return platform::wait_readable(listener, std::chrono::steady_clock::now() + kAcceptStopCheck);
}

}  // namespace

std::string listen_address_text() {
    if (auto bind = platform::get_env("QVK_BIND")) return *bind;
    std::string host = platform::get_env("QVK_HOST").value_or(kDefaultHost);
    std::string port = platform::get_env("QVK_PORT").value_or(kDefaultPort);
    return host + ":" + port;
}

std::variant<std::vector<platform::SocketAddress>, std::string> resolve_listen_address(const std::string& text) {
    if (auto literal = literal_socket_address(text)) return std::vector<platform::SocketAddress>{*literal};
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::string("invalid socket address");
    auto port = parse_port(std::string_view(text).substr(colon + 1), true);
    if (!port) return std::string("invalid port value");
    return platform::resolve_stream(text.substr(0, colon), *port);
}

std::variant<platform::Socket, std::string> bind_listener(const std::string& address_text) {
    auto resolved = resolve_listen_address(address_text);
    if (auto* error = std::get_if<std::string>(&resolved)) return *error;
    std::string last_error = "could not resolve to any addresses";
    for (const auto& candidate : std::get<std::vector<platform::SocketAddress>>(resolved)) {
        auto bound = platform::listen_on(candidate, kListenBacklog);
        if (auto* socket = std::get_if<platform::Socket>(&bound)) return std::move(*socket);
        last_error = std::get<std::string>(bound);
    }
    return last_error;
}

std::string bind_failure_advice(const std::string& address_text, const std::string& error) {
    return "\n"
           "  ✗ 无法监听 " + address_text + "：" + error + "\n"
           "\n"
           "  端口可能已被别的程序占用。换个端口再启动：\n"
           + std::string(platform::other_port_advice()) +
           "\n";
}

void accept_loop(const platform::Socket& listener, const PanelState& state, std::stop_token stop,
                 std::chrono::milliseconds request_deadline) {
    auto local = platform::local_address(listener);
    const bool loopback = local && platform::is_loopback(*local);
    // Connection threads would otherwise each keep a heap of their own after a burst.
    platform::limit_heaps(kConnectionHeaps);
    // Shared with the connection threads, which may outlive a stopped loop.
    const auto connections = std::make_shared<TurnGate>(kMaxConnections);
    const auto waiting = std::make_shared<WaitingConnections>();
    auto backoff = kAcceptBackoffFirst;
    while (!stop.stop_requested()) {
        // At the limit a new connection takes the place of one that still waits for its
        // request; only while none waits is there nothing to do but wait for one to end.
        // Looked at again every tick: a thread just started enters the waiting ones a moment later.
        const bool room = connections->wait_for_free_turn(std::chrono::milliseconds{0});
        if (!room && !waiting->any_waiting() && !connections->wait_for_free_turn(kAcceptStopCheck)) continue;
        if (!connection_may_wait(listener, stop)) continue;
        auto accepted = platform::accept_connection(listener);
        if (auto* error = std::get_if<std::string>(&accepted)) {
            log_line("[http] accept error: " + *error + "\n");
            std::this_thread::sleep_for(backoff);
            backoff = std::min(backoff * 2, kAcceptBackoffMax);
            continue;
        }
        backoff = kAcceptBackoffFirst;
        auto& connection = std::get<platform::Accepted>(accepted);
        ConnectionInfo info{platform::address_ip_text(connection.peer), loopback, request_deadline, waiting};
        // This loop is the only taker; at the limit the thread of the connection ended here
        // gives its turn back as soon as it sees the end of its stream.
        auto turn = connections->try_wait_for_turn(0, std::chrono::steady_clock::now());
        if (!turn) {
            waiting->end_longest_waiting();
            turn = connections->wait_for_turn();
        }
        auto error = platform::start_detached(
            kConnectionStackBytes, [socket = std::move(connection.connection), info = std::move(info), state,
                                    turn = std::move(*turn), connections]() mutable noexcept {
                handle_connection(std::move(socket), std::move(info), std::move(state));
                if (turn.give_back()) give_back_after_burst(*connections);
            });
        // A thread that could not start took its connection down with it.
        if (error) log_line("[http] " + *error + "\n");
    }
}

void serve(const PanelState& state) {
    const std::string address = listen_address_text();
    auto bound = bind_listener(address);
    if (auto* error = std::get_if<std::string>(&bound)) {
        log_line(bind_failure_advice(address, *error));
        std::_Exit(1);
    }
    const auto& listener = std::get<platform::Socket>(bound);
    log_line("[http] listening on " + address + "\n");
    for (;;) accept_loop(listener, state);  // a loop without a stop token never returns
}

}  // namespace qvk
