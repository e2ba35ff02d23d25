/*
 * A test HTTP client over plain POSIX sockets. get() and post() build a request with a loopback
 * Host plus any extra lines; exchange() sends it through exchange_raw() and splits the returned
 * bytes with parse_response(); Response::header() then searches the split head. Nothing is kept
 * between calls, and each exchange opens its own connection and reads until the server closes or
 * the timeout passes.
 */
#include "support/http_client.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "text/text.h"

namespace qvk::test {

// Walks the head one CRLF-separated line at a time, lowercasing each line and testing whether it
// starts with "name:", so the first match in any letter case wins. For "Content-Type: text/html"
// and name "content-type" it returns "text/html". It returns "" when no line matches.
std::string Response::header(std::string_view name) const {
    std::string want = ascii_lower(name) + ":";
    std::size_t pos = 0;
    while (pos <= head.size()) {
        auto end = head.find("\r\n", pos);
        std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // rfind(want, 0) == 0 is a prefix test; the value is what follows the colon, trimmed.
        if (ascii_lower(line).rfind(want, 0) == 0) return std::string(trim_unicode_space(line.substr(want.size())));
        if (end == std::string::npos) break;
        pos = end + 2;
    }
    return "";
}

// Returns -1 both when no socket can be made and when connect fails, closing the socket in the
// second case.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Writes until everything is sent or send fails, then reads until the peer closes, recv fails or
// the deadline passes. The time left is recomputed each round, so the whole read shares one
// timeout. It returns "" when the connection cannot be made.
std::string exchange_raw(std::uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
    int fd = connect_loopback(port);
    if (fd < 0) return "";
    while (!request.empty()) {
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE in the test process.
        ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        request.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        // An interrupted poll is retried with the time that remains.
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// status is read from offset 9, after "HTTP/1.1 ", and only when the line has at least 12
// characters; "HTTP/1.1 403 Forbidden" gives 403. If the blank line never arrives, head and body
// stay empty.
Response parse_response(const std::string& raw) {
    Response r;
    r.raw = raw;
    auto line_end = raw.find("\r\n");
    if (line_end == std::string::npos) return r;
    r.status_line = raw.substr(0, line_end);
    if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return r;
    // When the blank line follows the status line directly, there are no header lines and head
    // stays empty.
    if (head_end > line_end) r.head = raw.substr(line_end + 2, head_end - line_end - 2);
    r.body = raw.substr(head_end + 4);
    return r;
}

Response exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
    return parse_response(exchange_raw(port, request, timeout));
}

// The final blank line ends the head, and no body is sent.
Response get(std::uint16_t port, std::string_view target, std::string_view extra_headers) {
    std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!extra_headers.empty()) req += std::string(extra_headers) + "\r\n";
    req += "\r\n";
    return exchange(port, req);
}

Response post(std::uint16_t port, std::string_view target, std::string_view body, std::string_view extra_headers,
              std::chrono::milliseconds timeout) {
    // Content-Length is taken from body.size(), so the server reads exactly the bytes appended
    // below.
    std::string req = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!extra_headers.empty()) req += std::string(extra_headers) + "\r\n";
    req += "\r\n";
    req += body;
    return exchange(port, req, timeout);
}

}  // namespace qvk::test
