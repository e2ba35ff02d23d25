#pragma once
// A plain loopback HTTP client for tests: raw bytes out, the whole response back.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qvk::test {

struct Response {
    int status = 0;              // 0 when no response arrived
    std::string status_line;     // without CRLF
    std::string head;            // header lines, CRLF-separated, without the blank line
    std::string body;
    std::string raw;             // every byte received
    std::string header(std::string_view name) const;  // first header of that name (any case), value trimmed
};

// A connected socket to 127.0.0.1:port (close-on-exec), or -1.
int connect_loopback(std::uint16_t port);

// Connects to 127.0.0.1:port, writes request whole, and returns what arrives until the server
// closes or timeout passes.
std::string exchange_raw(std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15));
Response parse_response(const std::string& raw);
Response exchange(std::uint16_t port, std::string_view request,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Convenience forms; extra_headers are full lines without CRLF, joined by the client.
Response get(std::uint16_t port, std::string_view target, std::string_view extra_headers = "");
Response post(std::uint16_t port, std::string_view target, std::string_view body,
              std::string_view extra_headers = "", std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace qvk::test
