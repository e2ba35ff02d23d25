// The two request readers that run before the AuthState lock is taken.
#include <optional>
#include <string>

#include "panel/auth.h"
#include "panel/headers.h"
#include "text/text.h"
#include "platform/socket.h"

namespace qvk {
namespace {

constexpr std::string_view kForwardedForPrefix = "x-forwarded-for:";
constexpr std::string_view kCookiePrefix = "cookie:";
constexpr std::string_view kSessionCookie = "qvk_session=";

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
    const std::optional<std::string_view> forwarded = first_header_value(headers, kForwardedForPrefix);
    if (!forwarded) return std::string(peer_address);
    return std::string(trim_unicode_space(forwarded->substr(0, forwarded->find(','))));
}

std::string session_token(std::string_view headers) {
    std::optional<std::string_view> token;
    for_each_header_line(headers, [&](std::string_view line) {
        if (auto cookies = header_line_value(line, kCookiePrefix)) token = session_in(*cookies);
        return token.has_value();
    });
    return std::string(token.value_or(""));
}

}  // namespace qvk
