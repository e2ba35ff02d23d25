// The two request readers that run before the AuthState lock is taken.
#include <optional>
#include <string>

#include "panel/auth.h"
#include "panel/text.h"
#include "platform/socket.h"

namespace qvk {
namespace {

constexpr std::string_view kForwardedForPrefix = "x-forwarded-for:";
constexpr std::string_view kCookiePrefix = "cookie:";
constexpr std::string_view kSessionCookie = "qvk_session=";

// Calls visit(line) for each header line in order until it returns true; a "\r" before a
// "\n" belongs to the line break.
template <class Visit>
void for_each_line(std::string_view headers, Visit visit) {
    while (!headers.empty()) {
        auto end = headers.find('\n');
        std::string_view line = headers.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (visit(line)) return;
        if (end == std::string_view::npos) return;
        headers.remove_prefix(end + 1);
    }
}

// The trimmed text after the first ":" of a line whose header name is lower_prefix (which
// ends with the colon), letter case aside.
std::optional<std::string_view> header_value(std::string_view line, std::string_view lower_prefix) {
    if (line.size() < lower_prefix.size() || ascii_lower(line.substr(0, lower_prefix.size())) != lower_prefix)
        return std::nullopt;
    return trim_unicode_space(line.substr(lower_prefix.size()));
}

// The session token of one cookie line's value, when one of its pieces is the session cookie.
std::optional<std::string_view> session_in(std::string_view cookies) {
    for (;;) {
        auto semicolon = cookies.find(';');
        std::string_view piece = trim_unicode_space(cookies.substr(0, semicolon));
        if (piece.starts_with(kSessionCookie)) return trim_unicode_space(piece.substr(kSessionCookie.size()));
        if (semicolon == std::string_view::npos) return std::nullopt;
        cookies.remove_prefix(semicolon + 1);
    }
}

}  // namespace

std::string client_address(std::string_view headers, std::string_view peer_address) {
    if (!platform::is_loopback_ip(peer_address)) return std::string(peer_address);
    std::optional<std::string_view> forwarded;
    for_each_line(headers, [&](std::string_view line) {
        forwarded = header_value(line, kForwardedForPrefix);
        return forwarded.has_value();
    });
    if (!forwarded) return std::string(peer_address);
    return std::string(trim_unicode_space(forwarded->substr(0, forwarded->find(','))));
}

std::string session_token(std::string_view headers) {
    std::optional<std::string_view> token;
    for_each_line(headers, [&](std::string_view line) {
        if (auto cookies = header_value(line, kCookiePrefix)) token = session_in(*cookies);
        return token.has_value();
    });
    return std::string(token.value_or(""));
}

}  // namespace qvk
