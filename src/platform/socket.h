#pragma once
// TCP sockets. Every descriptor is close-on-exec, so a child process never holds a client
// connection or the listening socket. Sends never raise SIGPIPE. No socket option is set
// beyond what a function states.
//
// Listening sockets set SO_REUSEADDR: a port whose earlier connections are still closing
// (TIME_WAIT) can be bound again at once, while a port that another socket listens on is
// still refused with "address in use".
//
// Errors are texts in the form "<system message> (os error <errno>)".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/socket.h>

namespace qvk::platform {

std::string os_error_text(int err);

// Owns one descriptor; closes it when destroyed.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void close();

private:
    int fd_ = -1;
};

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
};

// IPv4 "a.b.c.d" or IPv6 text (optionally "%<digits>" zone) with a port; nullopt if not numeric.
std::optional<SocketAddress> numeric_address(std::string_view ip, std::uint16_t port, bool allow_zone = false);

// getaddrinfo for stream sockets, any family; addresses in resolver order, or the resolver's error.
std::variant<std::vector<SocketAddress>, std::string> resolve_stream(const std::string& host, std::uint16_t port);

// The IP of an address as text: dotted decimal, or IPv6 in RFC 5952 form (no brackets, zone or port).
std::string address_ip_text(const SocketAddress& address);
bool is_loopback(const SocketAddress& address);
// Loopback test on a textual IP (127.0.0.0/8 or ::1).
bool is_loopback_ip(std::string_view ip);

// socket + SO_REUSEADDR + bind + listen(backlog). The socket or the error of the step that failed.
std::variant<Socket, std::string> listen_on(const SocketAddress& address, int backlog);
// The address a socket is bound to.
std::optional<SocketAddress> local_address(const Socket& socket);

struct Accepted {
    Socket connection;
    SocketAddress peer;
};
// Blocks until a connection arrives; the error text on failure (EMFILE, ...).
std::variant<Accepted, std::string> accept_connection(const Socket& listener);

// One recv into buffer; bytes received, 0 at end of stream, -1 on error.
long receive_some(const Socket& socket, char* buffer, std::size_t size);
// Waits until the socket is readable or the deadline passes; false on time-out or error.
bool wait_readable(const Socket& socket, std::chrono::steady_clock::time_point deadline);
// Sends every byte (MSG_NOSIGNAL); false when the peer went away or an error occurred.
bool send_all(const Socket& socket, std::string_view data);

// Sends head then body as one stream of bytes without joining them first.
bool send_all(const Socket& socket, std::string_view head, std::string_view body);

// Ends the sending side: the peer sees end of stream while the socket can still read.
void shutdown_write(const Socket& socket);

// Blocking connect to 127.0.0.1:port; true when the connection was made (and then closed).
bool can_connect_loopback(std::uint16_t port);
// listen_on 127.0.0.1:port (address reuse included), closed at once; true when it succeeded.
bool can_listen_loopback(std::uint16_t port, int backlog);

}  // namespace qvk::platform
