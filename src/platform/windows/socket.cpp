/*
 * Implements the platform's TCP sockets with Winsock: name lookup, listen, accept, connect,
 * receive with an optional deadline, sending a head and a body, and shutdown. Winsock starts on
 * the first socket creation or lookup. A process-wide set holds the handles that shutdown_both has
 * ended. wait_readable polls in 100 ms slices and checks that set each slice, so a shut-down
 * socket wakes its waiter. Socket::close takes the handle out of the set before closing it.
 */
#include "platform/socket.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <unordered_set>

#include "platform/windows/error.h"
#include "platform/windows/native.h"
#include "platform/windows/wide.h"

namespace qvk::platform {
namespace {

// WSAGetLastError is per thread and is overwritten by later socket calls, so this must run
// straight after the failing call.
std::string socket_error_text() { return windows::error_text(static_cast<unsigned long>(WSAGetLastError())); }

SOCKET handle_of(const Socket& socket) { return Native::handle(socket); }

Socket new_socket(int family) {
    Native::start_sockets();
    // WSA_FLAG_NO_HANDLE_INHERIT keeps started child processes from holding the socket open.
    return Native::adopt(WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}

// Caps each WSAPoll in wait_readable, so the shut-down set is checked at least every 100 ms.
constexpr std::chrono::milliseconds kWaitSlice{100};

// The sockets shutdown_both has ended and that are still open: neither a WSAPoll that waits on
// one nor a later one sees that shutdown (Wine), so wait_readable looks here every slice.
struct ShutDownSockets {
    std::mutex mutex;
    std::unordered_set<SOCKET> handles;
};
// Never destroyed: detached threads may close sockets while the process exits.
ShutDownSockets& shut_down_sockets() {
    static ShutDownSockets& sockets = *new ShutDownSockets;
    return sockets;
}

bool is_shut_down(SOCKET handle) {
    auto& shut = shut_down_sockets();
    std::lock_guard lock(shut.mutex);
    return shut.handles.contains(handle);
}

int clamp_to_int(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

// Winsock 2.2, never ended: sockets live until exit.
void Native::start_sockets() {
    // The local static runs WSAStartup once, even with concurrent callers. A failure is not
    // retried, and later socket calls then fail with their own errors.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

void Socket::close() {
    if (handle_ != kNoHandle) {
        {
            auto& shut = shut_down_sockets();
            std::lock_guard lock(shut.mutex);
            // Erased before closesocket: once the socket is closed, a new socket may get the same
            // handle value, and it must not appear shut down.
            shut.handles.erase(static_cast<SOCKET>(handle_));
        }
        ::closesocket(static_cast<SOCKET>(handle_));
        handle_ = kNoHandle;
    }
}

std::variant<std::vector<SocketAddress>, std::string> resolve_stream(const std::string& host, std::uint16_t port) {
    Native::start_sockets();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* list = nullptr;
    // The port goes in as a decimal service name, so 8080 becomes L"8080".
    const int rc = GetAddrInfoW(windows::to_wide(host).c_str(), std::to_wstring(port).c_str(), &hints, &list);
    // GetAddrInfoW returns its error code directly rather than through WSAGetLastError.
    if (rc != 0) return "failed to lookup address information: " + windows::error_text(static_cast<unsigned long>(rc));
    std::vector<SocketAddress> addresses = Native::stream_addresses(list);
    FreeAddrInfoW(list);
    return addresses;
}

std::variant<Socket, std::string> listen_on(const SocketAddress& address, int backlog) {
    Socket socket = new_socket(Native::address(address)->sa_family);
    if (!socket.valid()) return socket_error_text();
    // A port in TIME_WAIT binds again without help; the option keeps another socket from
    // binding it alongside this one (SO_REUSEADDR would let it).
    const BOOL on = TRUE;
    if (::setsockopt(handle_of(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0)
        return socket_error_text();
    if (::bind(handle_of(socket), Native::address(address), Native::length(address)) != 0) return socket_error_text();
    if (::listen(handle_of(socket), backlog) != 0) return socket_error_text();
    return socket;
}

std::optional<SocketAddress> local_address(const Socket& socket) {
    SocketAddress address;
    // The length goes in as the buffer's capacity and comes back as the address's real size, for
    // example 16 for an IPv4 sockaddr_in.
    int length = Native::capacity();
    if (::getsockname(handle_of(socket), Native::address(address), &length) != 0) return std::nullopt;
    Native::set_length(address, length);
    return address;
}

std::variant<Accepted, std::string> accept_connection(const Socket& listener) {
    Accepted accepted;
    int length = Native::capacity();
    accepted.connection = Native::adopt(::accept(handle_of(listener), Native::address(accepted.peer), &length));
    if (!accepted.connection.valid()) return socket_error_text();
    Native::set_length(accepted.peer, length);
    // Whether an accepted socket takes the listener's flag is not documented.
    SetHandleInformation(reinterpret_cast<HANDLE>(handle_of(accepted.connection)), HANDLE_FLAG_INHERIT, 0);
    return accepted;
}

std::variant<Socket, std::string> connect_to(const SocketAddress& address) {
    Socket socket = new_socket(Native::address(address)->sa_family);
    if (!socket.valid()) return socket_error_text();
    if (::connect(handle_of(socket), Native::address(address), Native::length(address)) != 0)
        return socket_error_text();
    return socket;
}

std::variant<std::size_t, std::string> receive_some(const Socket& socket, char* buffer, std::size_t size) {
    // recv takes an int, so a larger buffer is filled up to INT_MAX bytes at most. A result of 0
    // means the peer closed its side.
    const int received = ::recv(handle_of(socket), buffer, clamp_to_int(size), 0);
    if (received == SOCKET_ERROR) return socket_error_text();
    return static_cast<std::size_t>(received);
}

bool wait_readable(const Socket& socket, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is rounded down to milliseconds, so less than 1 ms left already counts as
        // a time-out.
        if (left.count() <= 0) return false;
        // Checked before every slice, so a socket shut down during a wait returns true within
        // about 100 ms. The following recv then reports the end.
        if (is_shut_down(handle_of(socket))) return true;
        WSAPOLLFD entry{handle_of(socket), POLLRDNORM, 0};
        const int rc = ::WSAPoll(&entry, 1, static_cast<INT>(std::min<long long>(left.count(), kWaitSlice.count())));
        // 0 means the slice ran out, so the loop polls again. A positive result also covers error
        // or hang-up states, which the following recv reports. A negative one means the poll
        // failed.
        if (rc != 0) return rc > 0;
    }
}

std::variant<std::size_t, std::string> receive_some(const Socket& socket, char* buffer, std::size_t size,
                                                    std::chrono::steady_clock::time_point deadline) {
    // On a time-out, no recv is made, and the error text for WSAETIMEDOUT is returned.
    if (!wait_readable(socket, deadline)) return windows::error_text(WSAETIMEDOUT);
    return receive_some(socket, buffer, size);
}

namespace {

// Waits until the socket can take more bytes or the deadline passes; false on time-out or error.
bool wait_writable(const Socket& socket, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        WSAPOLLFD entry{handle_of(socket), POLLWRNORM, 0};
        // Unlike wait_readable, this waits in one poll up to the deadline, capped at INT_MAX ms,
        // and does not consult the shut-down set.
        const int rc = ::WSAPoll(&entry, 1, static_cast<INT>(std::min<long long>(left.count(), INT_MAX)));
        if (rc != 0) return rc > 0;
    }
}

bool set_non_blocking(const Socket& socket, bool on) {
    u_long mode = on ? 1 : 0;
    // FIONBIO with 1 makes calls return WSAEWOULDBLOCK instead of blocking; 0 restores blocking.
    return ::ioctlsocket(handle_of(socket), FIONBIO, &mode) == 0;
}

// Head then body; with a deadline the socket does not block while sending, each send takes
// what fits and the wait between sends ends at the deadline.
std::optional<std::string> send_parts(const Socket& socket, std::string_view head, std::string_view body,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
    // The views are advanced in place as bytes go out, so each round sends only what is still
    // left.
    std::string_view parts[2] = {head, body};
    std::size_t first = 0;
    while (first < 2) {
        // Empty parts are skipped, so no round begins with an empty buffer. With both parts empty,
        // nothing is sent.
        if (parts[first].empty()) {
            ++first;
            continue;
        }
        WSABUF buffers[2];
        DWORD count = 0;
        for (std::size_t i = first; i < 2; ++i) {
            // Each buffer is capped at INT_MAX bytes; the rest goes out in later rounds.
            const auto length = static_cast<ULONG>(std::min<std::size_t>(parts[i].size(), INT_MAX));
            buffers[count++] = WSABUF{length, const_cast<char*>(parts[i].data())};
        }
        DWORD sent = 0;
        if (::WSASend(handle_of(socket), buffers, count, &sent, 0, nullptr, nullptr) != 0) {
            // WSAEWOULDBLOCK is expected only with a deadline, where the socket does not block.
            // Then the loop waits and retries the same data; without a deadline, every error ends
            // the send.
            if (deadline && WSAGetLastError() == WSAEWOULDBLOCK) {
                if (wait_writable(socket, *deadline)) continue;
                return windows::error_text(WSAETIMEDOUT);
            }
            return socket_error_text();
        }
        // One send may span both parts. With a head of 10, a body of 20 and 15 sent, the head
        // empties, the body loses 5 bytes, and first becomes 1.
        for (std::size_t left = sent; first < 2 && left > 0;) {
            const std::size_t taken = std::min(left, parts[first].size());
            parts[first].remove_prefix(taken);
            left -= taken;
            if (parts[first].empty()) ++first;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> send_all(const Socket& socket, std::string_view data) { return send_all(socket, data, {}); }

std::optional<std::string> send_all(const Socket& socket, std::string_view head, std::string_view body) {
    return send_parts(socket, head, body, std::nullopt);
}

std::optional<std::string> send_all(const Socket& socket, std::string_view head, std::string_view body,
                                    std::chrono::steady_clock::time_point deadline) {
    if (!set_non_blocking(socket, true)) return socket_error_text();
    auto error = send_parts(socket, head, body, deadline);
    // Blocking mode is restored even after a failed send. A failure to restore is reported only
    // when the send itself succeeded, so the first error wins.
    if (!set_non_blocking(socket, false) && !error) return socket_error_text();
    return error;
}

// Only the sending side ends; data from the peer can still be received.
void shutdown_write(const Socket& socket) { ::shutdown(handle_of(socket), SD_SEND); }

void shutdown_both(const Socket& socket) {
    {
        auto& shut = shut_down_sockets();
        std::lock_guard lock(shut.mutex);
        // Entered before the shutdown, so any wait_readable slice that starts after it already
        // sees the socket as ended.
        shut.handles.insert(handle_of(socket));
    }
    ::shutdown(handle_of(socket), SD_BOTH);
}

void reset_on_close(const Socket& socket) {
    // Lingering on with a zero timeout makes closesocket reset the connection and drop unsent
    // data, instead of closing it in order.
    const LINGER reset{1, 0};
    ::setsockopt(handle_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
}

}  // namespace qvk::platform
