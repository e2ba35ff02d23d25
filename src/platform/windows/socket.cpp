#include "platform/socket.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/windows/error.h"
#include "platform/windows/native.h"
#include "platform/windows/wide.h"

namespace qvk::platform {
namespace {

constexpr std::size_t kMaxZoneDigits = 10;

// Winsock 2.2, started once for the process and never ended: sockets live until exit.
void start_winsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

std::string socket_error_text() { return windows::error_text(static_cast<unsigned long>(WSAGetLastError())); }

SOCKET handle_of(const Socket& socket) { return Native::handle(socket); }

Socket new_socket(int family) {
    start_winsock();
    return Native::adopt(WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}

int clamp_to_int(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

std::optional<std::uint32_t> zone_number(std::string_view zone) {
    if (zone.empty() || zone.size() > kMaxZoneDigits) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : zone) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

const sockaddr_in& ipv4(const SocketAddress& address) {
    return *reinterpret_cast<const sockaddr_in*>(Native::address(address));
}
const sockaddr_in6& ipv6(const SocketAddress& address) {
    return *reinterpret_cast<const sockaddr_in6*>(Native::address(address));
}

}  // namespace

void Socket::close() {
    if (handle_ != kNoHandle) {
        ::closesocket(static_cast<SOCKET>(handle_));
        handle_ = kNoHandle;
    }
}

bool SocketAddress::is_ipv4() const { return Native::address(*this)->sa_family == AF_INET; }
bool SocketAddress::is_ipv6() const { return Native::address(*this)->sa_family == AF_INET6; }
std::uint16_t SocketAddress::port() const {
    if (is_ipv4()) return ntohs(ipv4(*this).sin_port);
    if (is_ipv6()) return ntohs(ipv6(*this).sin6_port);
    return 0;
}

std::optional<SocketAddress> numeric_address(std::string_view ip, std::uint16_t port, bool allow_zone) {
    start_winsock();
    std::string text(ip);
    if (auto v4 = Native::ipv4_address(text, port)) return v4;
    sockaddr_in6 v6{};
    if (const auto percent = text.find('%'); percent != std::string::npos) {
        const auto zone = allow_zone ? zone_number(std::string_view(text).substr(percent + 1)) : std::nullopt;
        if (!zone) return std::nullopt;
        v6.sin6_scope_id = *zone;
        text.resize(percent);
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return Native::address_from(v6);
}

std::variant<std::vector<SocketAddress>, std::string> resolve_stream(const std::string& host, std::uint16_t port) {
    start_winsock();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* list = nullptr;
    const int rc = GetAddrInfoW(windows::to_wide(host).c_str(), std::to_wstring(port).c_str(), &hints, &list);
    if (rc != 0) return "failed to lookup address information: " + windows::error_text(static_cast<unsigned long>(rc));
    std::vector<SocketAddress> addresses;
    for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        if (entry->ai_addrlen > static_cast<std::size_t>(Native::capacity())) continue;
        SocketAddress address;
        std::memcpy(Native::address(address), entry->ai_addr, entry->ai_addrlen);
        Native::set_length(address, static_cast<int>(entry->ai_addrlen));
        addresses.push_back(address);
    }
    FreeAddrInfoW(list);
    return addresses;
}

std::string address_ip_text(const SocketAddress& address) {
    start_winsock();
    char text[INET6_ADDRSTRLEN] = {};
    if (address.is_ipv4()) inet_ntop(AF_INET, &ipv4(address).sin_addr, text, sizeof text);
    else if (address.is_ipv6()) inet_ntop(AF_INET6, &ipv6(address).sin6_addr, text, sizeof text);
    return text;
}

bool is_loopback(const SocketAddress& address) {
    if (address.is_ipv4()) return (ntohl(ipv4(address).sin_addr.s_addr) >> 24) == 127;
    if (address.is_ipv6()) return IN6_IS_ADDR_LOOPBACK(&ipv6(address).sin6_addr);
    return false;
}

bool is_loopback_ip(std::string_view ip) {
    const auto address = numeric_address(ip, 0);
    return address && is_loopback(*address);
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

long receive_some(const Socket& socket, char* buffer, std::size_t size) {
    const int received = ::recv(handle_of(socket), buffer, clamp_to_int(size), 0);
    return received == SOCKET_ERROR ? -1 : received;
}

bool wait_readable(const Socket& socket, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        WSAPOLLFD entry{handle_of(socket), POLLRDNORM, 0};
        const int rc = ::WSAPoll(&entry, 1, static_cast<INT>(std::min<long long>(left.count(), INT_MAX)));
        if (rc != 0) return rc > 0;
    }
}

bool send_all(const Socket& socket, std::string_view data) { return send_all(socket, data, {}); }

bool send_all(const Socket& socket, std::string_view head, std::string_view body) {
    std::string_view parts[2] = {head, body};
    std::size_t first = 0;
    while (first < 2) {
        if (parts[first].empty()) {
            ++first;
            continue;
        }
        WSABUF buffers[2];
        DWORD count = 0;
        for (std::size_t i = first; i < 2; ++i) {
            const auto length = static_cast<ULONG>(std::min<std::size_t>(parts[i].size(), INT_MAX));
            buffers[count++] = WSABUF{length, const_cast<char*>(parts[i].data())};
        }
        DWORD sent = 0;
        if (::WSASend(handle_of(socket), buffers, count, &sent, 0, nullptr, nullptr) != 0) return false;
        for (std::size_t left = sent; first < 2 && left > 0;) {
            const std::size_t taken = std::min(left, parts[first].size());
            parts[first].remove_prefix(taken);
            left -= taken;
            if (parts[first].empty()) ++first;
        }
    }
    return true;
}

void shutdown_write(const Socket& socket) { ::shutdown(handle_of(socket), SD_SEND); }

bool can_connect_loopback(std::uint16_t port) {
    return std::holds_alternative<Socket>(connect_to(*numeric_address("127.0.0.1", port)));
}

bool can_listen_loopback(std::uint16_t port, int backlog) {
    return std::holds_alternative<Socket>(listen_on(*numeric_address("127.0.0.1", port), backlog));
}

}  // namespace qvk::platform
