#include "panel/http.h"

#include "panel/log.h"
#include "panel/reply.h"
#include "panel/router.h"
#include "panel/shared.h"
#include "panel/state.h"
#include "text/text.h"

namespace qvk {
namespace {

constexpr std::chrono::milliseconds kDrainTime{500};
constexpr std::size_t kMaxDrainBytes = 1 << 20;

// Where the header block ends (the index just past its blank line), if it has ended.
std::optional<std::size_t> header_end(std::string_view text) {
    auto crlf = text.find("\r\n\r\n");
    auto lf = text.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return crlf + 4;
    return lf + 2;
}

// The Content-Length the header block announces, at most kMaxRequestBytes; 0 when there is
// none or it does not read.
std::size_t announced_length(std::string_view head) {
    while (auto line = next_line(head)) {
        if (auto value = header_line_value(*line, "content-length:"))
            return parse_decimal(*value, kMaxRequestBytes, AboveLimit::Saturate).value_or(0);
    }
    return 0;
}

bool request_complete(std::string_view received) {
    auto end = header_end(received);
    if (!end) return false;
    return received.size() - *end >= announced_length(received.substr(0, *end));
}

// Closing with unread input makes the kernel reset the connection, which can destroy the reply
// before the client reads it; so a client still sending gets end of stream first and a moment
// to stop.
void close_after_unread_input(const platform::Socket& connection) {
    platform::shutdown_write(connection);
    char sink[4096];
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    std::size_t drained = 0;
    while (drained < kMaxDrainBytes) {
        const auto got = platform::receive_some(connection, sink, sizeof sink, deadline);
        const auto* n = std::get_if<std::size_t>(&got);
        if (n == nullptr || *n == 0) break;
        drained += *n;
    }
}

}  // namespace

std::string read_request(const platform::Socket& connection, std::chrono::steady_clock::time_point deadline) {
    // Received straight into the heap: a connection thread that touches few stack pages gets its
    // stack back from glibc's cache without refaulting it.
    std::string received(kMaxRequestBytes, '\0');
    std::size_t used = 0;
    while (used < kMaxRequestBytes) {
        const auto got = platform::receive_some(connection, received.data() + used, kMaxRequestBytes - used, deadline);
        const auto* n = std::get_if<std::size_t>(&got);
        if (n == nullptr || *n == 0) break;
        used += *n;
        if (request_complete(std::string_view(received).substr(0, used))) break;
    }
    received.resize(used);
    return received;
}

std::optional<RawRequest> split_request(std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    if (lines.empty()) return std::nullopt;
    auto tokens = split_unicode_space(lines.front());
    if (tokens.size() < 2) return std::nullopt;

    RawRequest request;
    request.method = tokens[0];
    request.target = tokens[1];
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        if (i > 1) request.headers.push_back('\n');
        request.headers.append(lines[i]);
    }
    // The body follows the first "\r\n\r\n", even past an earlier bare blank line: requests split so, callers rely on it.
    if (auto crlf = text.find("\r\n\r\n"); crlf != std::string_view::npos) request.body = text.substr(crlf + 4);
    else if (auto lf = text.find("\n\n"); lf != std::string_view::npos) request.body = text.substr(lf + 2);
    return request;
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case kStatusOk: return "OK";
        case kStatusBadRequest: return "Bad Request";
        case kStatusUnauthorized: return "Unauthorized";
        case kStatusForbidden: return "Forbidden";
        case kStatusNotFound: return "Not Found";
        case kStatusMethodNotAllowed: return "Method Not Allowed";
        case kStatusTooManyRequests: return "Too Many Requests";
        case kStatusInternalServerError: return "Internal Server Error";
        case kStatusServiceUnavailable: return "Service Unavailable";
        default: return "Unknown";
    }
}

std::string_view reply_body(const HandlerReply& reply, std::string& scratch) {
    if (reply.raw_body) return *reply.raw_body;
    if (reply.body.is_string()) return reply.body.get_ref<const std::string&>();
    scratch = dump_json(reply.body);
    return scratch;
}

std::string format_head(const HandlerReply& reply, std::size_t body_length) {
    std::string out;
    out.reserve(160 + reply.set_cookie.size());
    out.append("HTTP/1.1 ").append(std::to_string(reply.status_code)).append(" ").append(reason_phrase(reply.status_code));
    out.append("\r\nContent-Type: ").append(reply.content_type);
    out.append("\r\nContent-Length: ").append(std::to_string(body_length));
    out.append("\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n");
    if (!reply.set_cookie.empty()) out.append("Set-Cookie: ").append(reply.set_cookie).append("\r\n");
    out.append("\r\n");
    return out;
}

std::string format_reply(const HandlerReply& reply) {
    std::string scratch;
    const std::string_view body = reply_body(reply, scratch);
    return format_head(reply, body.size()).append(body);
}

HandlerReply bad_request_reply() {
    return HandlerReply{Json("bad request"), kStatusBadRequest, "text/plain; charset=utf-8", std::nullopt, nullptr, {}};
}

void handle_connection(platform::Socket connection, ConnectionInfo info, PanelState state) {
    try {
        WaitingConnections::Place waiting;  // leaves before the connection closes
        if (info.waiting) waiting = info.waiting->enter(connection);
        std::string received = read_request(connection, std::chrono::steady_clock::now() + info.request_deadline);
        waiting.leave();
        if (received.empty()) return;
        std::string text = decode_utf8_lossy(received);
        HandlerReply reply;
        if (auto request = split_request(text)) {
            request->peer_address = std::move(info.peer_address);
            request->loopback_listener = info.loopback_listener;
            reply = route(*request, state);
        } else {
            reply = bad_request_reply();
        }
        std::string scratch;
        const std::string_view body = reply_body(reply, scratch);
        // A client that went away or stopped reading has nobody left to tell.
        const auto reply_deadline = std::chrono::steady_clock::now() + kReplyDeadline;
        if (platform::send_all(connection, format_head(reply, body.size()), body, reply_deadline)) {
            platform::reset_on_close(connection);
            return;
        }
        if (received.size() >= kMaxRequestBytes) close_after_unread_input(connection);
    } catch (const PoisonedLock&) {
        // Every taker of a poisoned record ends its exchange without a word.
    } catch (const std::exception& e) {
        log_line(std::string("[http] ") + e.what() + "\n");
    } catch (...) {
        log_line("[http] unknown exception\n");
    }
}

}  // namespace qvk
