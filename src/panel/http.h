#pragma once
// One HTTP/1.1 exchange per connection: read, split, route, write, close.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "panel/connections.h"
#include "panel/request.h"
#include "platform/socket.h"

namespace qvk {

struct HandlerReply;
struct PanelState;

inline constexpr std::size_t kMaxRequestBytes = 16384;
inline constexpr std::chrono::milliseconds kRequestDeadline{10000};
// From the reply's first byte: a reply the client does not take by then ends its connection.
inline constexpr std::chrono::milliseconds kReplyDeadline = kRequestDeadline;

// Reads one request: until the header block has ended and the body holds the announced
// Content-Length, at most kMaxRequestBytes, the peer's end of stream, or the deadline.
// Raw bytes; empty when nothing arrived.
std::string read_request(const platform::Socket& connection, std::chrono::steady_clock::time_point deadline);

// Splits decoded request text; nullopt when the request line has fewer than two tokens.
std::optional<RawRequest> split_request(std::string_view text);

std::string_view reason_phrase(std::uint16_t status);

// The body bytes of a reply; scratch holds them when they must be serialised.
std::string_view reply_body(const HandlerReply& reply, std::string& scratch);
// The status line and the headers (Content-Type, Content-Length, Connection,
// Access-Control-Allow-Origin, and Set-Cookie when the reply carries one), with the blank line.
std::string format_head(const HandlerReply& reply, std::size_t body_length);
// The whole response: status line, headers, body.
std::string format_reply(const HandlerReply& reply);

// The 400 reply to a request line that cannot be read.
HandlerReply bad_request_reply();

// What the listener hands on with a connection besides its socket.
struct ConnectionInfo {
    std::string peer_address;  // the peer's IP as text
    bool loopback_listener = false;  // the listening socket is bound to a loopback address
    std::chrono::milliseconds request_deadline = kRequestDeadline;  // from the start of the exchange
    // Where the connection waits for its request, to be ended for a newer one; none: never.
    std::shared_ptr<WaitingConnections> waiting{};
};

// Whatever has arrived by the request deadline is answered; a connection that sent nothing gets no reply.
void handle_connection(platform::Socket connection, ConnectionInfo info, PanelState state);

}  // namespace qvk
