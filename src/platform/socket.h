#pragma once
// TCP sockets over IPv4 and IPv6. No socket is inherited by a child process (Linux:
// close-on-exec; Windows: not inheritable), so a child never holds a client connection or the
// listening socket. Sends never raise a signal (Linux: MSG_NOSIGNAL). No socket option is set
// beyond what a function states.
//
// Listening sockets: a port whose earlier connections are still closing (TIME_WAIT) can be
// bound again at once, while a port that another socket listens on is refused with the
// system's "address in use". Linux: SO_REUSEADDR. Windows: SO_EXCLUSIVEADDRUSE (Windows
// rebinds a port in TIME_WAIT by itself; the option stops another socket from sharing it).
//
// Windows: the layer starts Winsock itself before its first socket call.
//
// Errors are texts in the form of os_error_text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/os_error.h"

namespace qvk::platform {

// The layer's own access to the handles below; each layer defines it.
struct Native;

// Owns one socket of the system; closes it when destroyed.
class Socket {
public:
    Socket() = default;
    Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = kNoHandle;
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    bool valid() const { return handle_ != kNoHandle; }
    void close();

private:
    friend struct Native;
    static constexpr std::uintptr_t kNoHandle = ~std::uintptr_t{0};
    std::uintptr_t handle_ = kNoHandle;
};

// An IPv4 or IPv6 address with a port (and an IPv6 zone), as the system stores it.
class SocketAddress {
public:
    bool is_ipv4() const;
    bool is_ipv6() const;
    std::uint16_t port() const;

    SocketAddress() = default;

private:
    friend struct Native;
    friend struct SocketForms;
    // The system's own form of an address, copied as it is (for the layers, through Native).
    SocketAddress(const void* system_form, std::uint32_t size) : length_(size) {
        std::memcpy(storage_, system_form, size);
    }
    static constexpr std::size_t kStorageBytes = 128;  // sockaddr_storage on Linux and Windows
    alignas(8) unsigned char storage_[kStorageBytes] = {};
    std::uint32_t length_ = 0;
};

// IPv4 "a.b.c.d" or IPv6 text (optionally "%<digits>" zone) with a port; nullopt if not numeric.
[[nodiscard]] std::optional<SocketAddress> numeric_address(std::string_view ip, std::uint16_t port,
                                                          bool allow_zone = false);

// The system's resolver for stream sockets, any family; IPv4 and IPv6 addresses in resolver
// order, or "failed to lookup address information: <resolver's error>".
[[nodiscard]] std::variant<std::vector<SocketAddress>, std::string> resolve_stream(const std::string& host,
                                                                                  std::uint16_t port);

// The IP of an address as text: dotted decimal, or IPv6 in RFC 5952 form (no brackets, zone or port).
std::string address_ip_text(const SocketAddress& address);
bool is_loopback(const SocketAddress& address);
// Loopback test on a textual IP (127.0.0.0/8 or ::1).
bool is_loopback_ip(std::string_view ip);

// Socket, the reuse rule above, bind, listen(backlog). The socket or the error of the step that failed.
[[nodiscard]] std::variant<Socket, std::string> listen_on(const SocketAddress& address, int backlog);
// The address a socket is bound to.
[[nodiscard]] std::optional<SocketAddress> local_address(const Socket& socket);

struct Accepted {
    Socket connection;
    SocketAddress peer;
};
// Blocks until a connection arrives; the error text on failure (too many open files, ...).
[[nodiscard]] std::variant<Accepted, std::string> accept_connection(const Socket& listener);

// Blocking connect to address; the connected socket or the error text.
[[nodiscard]] std::variant<Socket, std::string> connect_to(const SocketAddress& address);

// One receive into buffer, blocking; the count of bytes received (0 at end of stream), or the
// error text.
[[nodiscard]] std::variant<std::size_t, std::string> receive_some(const Socket& socket, char* buffer,
                                                                  std::size_t size);
// Waits until the socket is readable (data or end of stream) or the deadline passes; false on
// time-out or error.
[[nodiscard]] bool wait_readable(const Socket& socket, std::chrono::steady_clock::time_point deadline);
// receive_some that waits only until the deadline (then a time-out error); what has arrived
// already is taken without a wait.
[[nodiscard]] std::variant<std::size_t, std::string> receive_some(const Socket& socket, char* buffer, std::size_t size,
                                                                  std::chrono::steady_clock::time_point deadline);

// Sends every byte; nullopt once all are sent, else the error text (the peer went away, ...).
[[nodiscard]] std::optional<std::string> send_all(const Socket& socket, std::string_view data);
// Sends head then body as one stream of bytes without joining them first.
[[nodiscard]] std::optional<std::string> send_all(const Socket& socket, std::string_view head,
                                                  std::string_view body);

// send_all of head then body that gives up at the deadline (a time-out error, also when it
// passed first).
[[nodiscard]] std::optional<std::string> send_all(const Socket& socket, std::string_view head, std::string_view body,
                                                  std::chrono::steady_clock::time_point deadline);

// Ends the sending side: the peer sees end of stream while the socket can still read.
void shutdown_write(const Socket& socket);
// Ends both sides while the socket stays open: a wait_readable on it in another thread returns
// and its receive_some gets end of stream (Windows: an error). The owner still closes it.
void shutdown_both(const Socket& socket);
// The close then resets the connection: bytes the peer has not taken are dropped at once
// rather than kept by the system for a peer that may never take them.
void reset_on_close(const Socket& socket);

// Blocking connect to 127.0.0.1:port; true when the connection was made (and then closed).
[[nodiscard]] bool can_connect_loopback(std::uint16_t port);
// listen_on 127.0.0.1:port (the reuse rule included), closed at once; true when it succeeded.
[[nodiscard]] bool can_listen_loopback(std::uint16_t port, int backlog);

}  // namespace qvk::platform
