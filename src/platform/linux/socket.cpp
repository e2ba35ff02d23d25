#include "platform/socket.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qvk::platform {

std::string os_error_text(int err) {
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

void Socket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::optional<SocketAddress> numeric_address(std::string_view ip, std::uint16_t port, bool allow_zone) {
    SocketAddress out;
    std::string text(ip);
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&out.storage, &v4, sizeof v4);
        out.length = sizeof v4;
        return out;
    }
    sockaddr_in6 v6{};
    std::uint32_t scope = 0;
    if (auto pct = text.find('%'); pct != std::string::npos) {
        if (!allow_zone) return std::nullopt;
        std::string zone = text.substr(pct + 1);
        if (zone.empty() || zone.size() > 10) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : zone) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 0xffffffffu) return std::nullopt;
        scope = static_cast<std::uint32_t>(value);
        text.resize(pct);
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_scope_id = scope;
    std::memcpy(&out.storage, &v6, sizeof v6);
    out.length = sizeof v6;
    return out;
}

std::variant<std::vector<SocketAddress>, std::string> resolve_stream(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) return "failed to lookup address information: " + os_error_text(errno);
        return std::string("failed to lookup address information: ") + gai_strerror(rc);
    }
    std::vector<SocketAddress> out;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        SocketAddress a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        out.push_back(a);
    }
    freeaddrinfo(list);
    return out;
}

std::string address_ip_text(const SocketAddress& address) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (address.family() == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
        inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    } else if (address.family() == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    }
    return buf;
}

bool is_loopback(const SocketAddress& address) {
    if (address.family() == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address.family() == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

bool is_loopback_ip(std::string_view ip) {
    auto address = numeric_address(ip, 0);
    return address && is_loopback(*address);
}

std::variant<Socket, std::string> listen_on(const SocketAddress& address, int backlog) {
    Socket s(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return os_error_text(errno);
    // Connections of an earlier run still closing (TIME_WAIT) must not keep the port; a port
    // another socket listens on stays refused.
    const int on = 1;
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return os_error_text(errno);
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0)
        return os_error_text(errno);
    if (::listen(s.fd(), backlog) != 0) return os_error_text(errno);
    return s;
}

std::optional<SocketAddress> local_address(const Socket& socket) {
    SocketAddress a;
    a.length = sizeof a.storage;
    if (getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) return std::nullopt;
    return a;
}

std::variant<Accepted, std::string> accept_connection(const Socket& listener) {
    Accepted out;
    out.peer.length = sizeof out.peer.storage;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&out.peer.storage), &out.peer.length, SOCK_CLOEXEC);
    if (fd < 0) return os_error_text(errno);
    out.connection = Socket(fd);
    return out;
}

long receive_some(const Socket& socket, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(socket.fd(), buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

bool wait_readable(const Socket& socket, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{socket.fd(), POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool send_all(const Socket& socket, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool send_all(const Socket& socket, std::string_view head, std::string_view body) {
    std::string_view parts[2] = {head, body};
    std::size_t first = 0;
    while (first < 2) {
        iovec iov[2];
        int count = 0;
        for (std::size_t i = first; i < 2; ++i)
            iov[count++] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = ::sendmsg(socket.fd(), &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto sent = static_cast<std::size_t>(n);
        while (first < 2 && sent >= parts[first].size()) {
            sent -= parts[first].size();
            ++first;
        }
        if (first < 2) parts[first].remove_prefix(sent);
    }
    return true;
}

void shutdown_write(const Socket& socket) { ::shutdown(socket.fd(), SHUT_WR); }

bool can_connect_loopback(std::uint16_t port) {
    auto address = numeric_address("127.0.0.1", port);
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return false;
    return ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) == 0;
}

bool can_listen_loopback(std::uint16_t port, int backlog) {
    auto address = numeric_address("127.0.0.1", port);
    return std::holds_alternative<Socket>(listen_on(*address, backlog));
}

}  // namespace qvk::platform
