/*
 * Implements the stream-socket layer on Linux: name lookup, listening, accepting, connecting,
 * receiving, sending and shutdown on raw descriptors. Every descriptor is created close-on-exec,
 * so a spawned program never inherits a connection or the listener. Failures come back as texts
 * built from errno right after the failing call. The deadline variants make each call non-blocking
 * and wait with poll, so one deadline bounds the whole operation however many partial transfers it
 * takes.
 */
#include "platform/socket.h"

#include <cerrno>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/linux/errno_text.h"
#include "platform/linux/native.h"

namespace qvk::platform {
namespace {

int fd_of(const Socket& socket) { return Native::descriptor(socket); }

int family_of(const SocketAddress& address) { return Native::address(address)->sa_family; }

}  // namespace

void Socket::close() {
    if (valid()) {
        ::close(fd_of(*this));
        // Marking the handle empty makes a repeated close do nothing, so a descriptor number the
        // system may have reused is never closed twice.
        handle_ = kNoHandle;
    }
}

std::variant<std::vector<SocketAddress>, std::string> resolve_stream(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM means the real cause is in errno; other codes have their own text from
        // gai_strerror.
        if (rc == EAI_SYSTEM) return "failed to lookup address information: " + errno_text(errno);
        return std::string("failed to lookup address information: ") + gai_strerror(rc);
    }
    std::vector<SocketAddress> addresses = Native::stream_addresses(list);
    // The list is freed only after its entries have become SocketAddress values the caller keeps.
    freeaddrinfo(list);
    return addresses;
}

std::variant<Socket, std::string> listen_on(const SocketAddress& address, int backlog) {
    // Close-on-exec is set at creation, so a child started from another thread cannot inherit the
    // descriptor in between.
    Socket s = Native::adopt(::socket(family_of(address), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return errno_text(errno);
    // Connections of an earlier run still closing (TIME_WAIT) must not keep the port; a port
    // another socket listens on stays refused.
    const int on = 1;
    if (::setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno_text(errno);
    if (::bind(fd_of(s), Native::address(address), Native::length(address)) != 0) return errno_text(errno);
    if (::listen(fd_of(s), backlog) != 0) return errno_text(errno);
    return s;
}

std::optional<SocketAddress> local_address(const Socket& socket) {
    SocketAddress a;
    // The length goes in as the storage's capacity and comes back as the size the system wrote,
    // which set_length records.
    socklen_t length = Native::capacity();
    if (getsockname(fd_of(socket), Native::address(a), &length) != 0) return std::nullopt;
    Native::set_length(a, length);
    return a;
}

std::variant<Accepted, std::string> accept_connection(const Socket& listener) {
    Accepted out;
    socklen_t length = Native::capacity();
    int fd = ::accept4(fd_of(listener), Native::address(out.peer), &length, SOCK_CLOEXEC);
    if (fd < 0) return errno_text(errno);
    Native::set_length(out.peer, length);
    out.connection = Native::adopt(fd);
    return out;
}

std::variant<Socket, std::string> connect_to(const SocketAddress& address) {
    Socket s = Native::adopt(::socket(family_of(address), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return errno_text(errno);
    if (::connect(fd_of(s), Native::address(address), Native::length(address)) != 0) return errno_text(errno);
    return s;
}

std::variant<std::size_t, std::string> receive_some(const Socket& socket, char* buffer, std::size_t size) {
    for (;;) {
        // Blocks until data arrives; 0 means the peer closed its side, and an interrupted call is
        // retried.
        ssize_t n = ::recv(fd_of(socket), buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return errno_text(errno);
    }
}

namespace {

// Waits until the socket is ready for events or the deadline passes; false on time-out or error.
bool wait_for(const Socket& socket, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Remaining time is recomputed on each pass, so retries after EINTR never stretch the
        // deadline; truncation to whole milliseconds makes 0.9 ms left count as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_of(socket), events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        // A positive count also covers error or hang-up on the socket; the next recv or send then
        // reports it.
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

bool wait_readable(const Socket& socket, std::chrono::steady_clock::time_point deadline) {
    return wait_for(socket, POLLIN, deadline);
}

std::variant<std::size_t, std::string> receive_some(const Socket& socket, char* buffer, std::size_t size,
                                                    std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // MSG_DONTWAIT keeps even a blocking socket from waiting here; all waiting happens in
        // wait_for, bounded by the deadline.
        ssize_t n = ::recv(fd_of(socket), buffer, size, MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno_text(errno);
        if (!wait_for(socket, POLLIN, deadline)) return errno_text(ETIMEDOUT);
    }
}

std::optional<std::string> send_all(const Socket& socket, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        ssize_t n = ::send(fd_of(socket), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_text(errno);
        }
        // A partial send drops just the bytes accepted and loops for the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

namespace {

// Head then body; with a deadline, each send takes what fits without blocking and the wait
// between sends ends at the deadline.
std::optional<std::string> send_parts(const Socket& socket, std::string_view head, std::string_view body,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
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
        // One sendmsg gathers whatever remains of both parts, so head and body can leave in the
        // same call.
        ssize_t n = ::sendmsg(fd_of(socket), &msg, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (wait_for(socket, POLLOUT, *deadline)) continue;
                return errno_text(ETIMEDOUT);
            }
            return errno_text(errno);
        }
        auto sent = static_cast<std::size_t>(n);
        // Skips parts sent in full, empty ones included, and trims the next: head 10 bytes, body
        // 20, 15 sent leaves first at 1 and 15 bytes of body.
        while (first < 2 && sent >= parts[first].size()) {
            sent -= parts[first].size();
            ++first;
        }
        if (first < 2) parts[first].remove_prefix(sent);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> send_all(const Socket& socket, std::string_view head, std::string_view body) {
    return send_parts(socket, head, body, std::nullopt);
}

std::optional<std::string> send_all(const Socket& socket, std::string_view head, std::string_view body,
                                    std::chrono::steady_clock::time_point deadline) {
    return send_parts(socket, head, body, deadline);
}

void shutdown_write(const Socket& socket) { ::shutdown(fd_of(socket), SHUT_WR); }

void shutdown_both(const Socket& socket) { ::shutdown(fd_of(socket), SHUT_RDWR); }

void reset_on_close(const Socket& socket) {
    // Linger on with a zero timeout makes close discard unsent data and reset the connection
    // instead of closing it normally.
    const linger reset{1, 0};
    ::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

}  // namespace qvk::platform
