#include "panel/lib.h"

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>

#include "panel/http.h"
#include "panel/log.h"
#include "panel/turns.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/heap.h"
#include "platform/os_texts.h"
#include "platform/path.h"
#include "platform/resource_limits.h"
#include "platform/thread.h"
#include "text/text.h"

namespace qvk {
namespace {

constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
// Small enough that the stacks of many short-lived connection threads are reused rather than
// mapped afresh; deep enough for everything a request does (large buffers live on the heap).
constexpr std::size_t kConnectionStackBytes = 512 * 1024;
// The heaps connection threads share: the main one, which a trim empties, and one more; more
// keep more memory after a burst, fewer cost throughput.
constexpr int kConnectionHeaps = 2;
// A burst is over once no connection has come for this long after the last one ended.
constexpr std::chrono::seconds kBurstOver{1};
// Beyond this many connections at once, the rest wait in the listen backlog.
constexpr std::size_t kMaxConnections = 1024;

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

// A background loop on a thread of its own; a loop that ends, by an exception too, leaves
// one log line under its name.
template <class Loop>
void start_background_loop(const char* name, Loop loop) {
    auto error = platform::start_detached(platform::kDefaultStackBytes, [name, loop = std::move(loop)]() noexcept {
        try {
            loop();
        } catch (const std::exception& e) {
            log_line(std::string(name) + " stopped: " + e.what() + "\n");
        } catch (...) {
            log_line(std::string(name) + " stopped\n");
        }
    });
    if (error) throw std::runtime_error("failed to spawn thread: " + *error);
}

// On the thread whose connection was the last to end: once the burst is over, the memory its
// connection threads used goes back, stacks kept for reuse included.
void give_back_after_burst(TurnGate& connections) {
    if (!connections.stays_empty_for(kBurstOver)) return;
    platform::give_back_free_memory();
    platform::release_cached_stacks();
}

}  // namespace

PanelState make_panel_state(AuthState auth) {
    return PanelState{
        Shared<AuthState>::make(std::move(auth)),
        Shared<ModelServerStatus>::make(ModelServerStatus{"", 0, true}),
        Shared<SnapshotHistory>::make(new_history()),
        Shared<DownloadState>::make(),
    };
}

std::string choose_data_dir(const std::string& preferred) {
    if (platform::is_directory(preferred)) return preferred;
    auto cwd = platform::current_directory();
    if (!cwd) return ".";
    return decode_utf8_lossy(*cwd);
}

std::string choose_data_dir() { return choose_data_dir(kPreferredDataDir); }

std::string read_token(const std::string& data_dir) {
    const platform::FileContents file = platform::read_whole_file(platform::join_path(data_dir, "token.txt"));
    if (file.status != platform::FileStatus::Read || !is_valid_utf8(file.bytes)) return "";
    return std::string(trim_unicode_space(file.bytes));
}

void run_panel(const std::string& data_dir, std::chrono::milliseconds sampler_pause) {
    platform::raise_open_file_limit();
    (void)platform::create_directories(data_dir);

    std::string token = read_token(data_dir);
    std::vector<User> users = load_users(platform::join_path(data_dir, "users.json"));
    PanelState state = make_panel_state(new_auth_state(std::move(token), std::move(users)));
    state.downloads.lock()->data_dir = data_dir;

    start_background_loop("[monitor] sampler",
                          [status = state.model_status, history = state.history, sampler_pause] {
                              sampler_loop(status, history, sampler_pause);
                          });
    start_background_loop("[download] watcher", [downloads = state.downloads] { download_watch_loop(downloads); });

    serve(state);
}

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

void accept_loop(const platform::Socket& listener, const PanelState& state) {
    auto local = platform::local_address(listener);
    const bool loopback = local && platform::is_loopback(*local);
    // Connection threads would otherwise each keep a heap of their own after a burst.
    platform::limit_heaps(kConnectionHeaps);
    TurnGate connections(kMaxConnections);
    auto backoff = kAcceptBackoffFirst;
    for (;;) {
        connections.wait_for_free_turn();
        auto accepted = platform::accept_connection(listener);
        if (auto* error = std::get_if<std::string>(&accepted)) {
            log_line("[http] accept error: " + *error + "\n");
            std::this_thread::sleep_for(backoff);
            backoff = std::min(backoff * 2, kAcceptBackoffMax);
            continue;
        }
        backoff = kAcceptBackoffFirst;
        auto& connection = std::get<platform::Accepted>(accepted);
        std::string peer = platform::address_ip_text(connection.peer);
        TurnGate::Turn turn = connections.wait_for_turn();  // this loop is the only taker: never waits
        auto error = platform::start_detached(
            kConnectionStackBytes, [socket = std::move(connection.connection), peer = std::move(peer), state,
                                    loopback, turn = std::move(turn), &connections]() mutable noexcept {
                handle_connection(std::move(socket), std::move(peer), std::move(state), loopback);
                if (turn.give_back()) give_back_after_burst(connections);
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
    accept_loop(listener, state);
}

}  // namespace qvk
