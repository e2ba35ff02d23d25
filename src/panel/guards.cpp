#include "panel/guards.h"

#include <string>
#include <string_view>

#include "panel/headers.h"
#include "text/text.h"

namespace qvk {
namespace {

constexpr const char* kForeignHostText = "拒绝非本机地址访问";
constexpr const char* kCrossSiteText = "拒绝跨站请求";

// Host names a page served from this machine's loopback listener can carry (any port).
constexpr std::string_view kLocalHosts[] = {"127.0.0.1", "localhost", "[::1]"};
constexpr std::string_view kSameOriginScheme = "http://";

// host[:port]: a bracketed host ("[::1]:8090") ends at its "]" (then ":" or the end), any other at its first ":".
std::string_view host_part(std::string_view host_value) {
    if (!host_value.starts_with('[')) return host_value.substr(0, host_value.find(':'));
    const auto close = host_value.find(']');
    if (close == std::string_view::npos) return host_value;
    const std::string_view rest = host_value.substr(close + 1);
    return rest.empty() || rest.starts_with(':') ? host_value.substr(0, close + 1) : host_value;
}

bool is_local_host(std::string_view host_value) {
    const std::string host = ascii_lower(host_part(host_value));
    for (std::string_view local : kLocalHosts)
        if (host == local) return true;
    return false;
}

bool is_same_origin(std::string_view origin, std::optional<std::string_view> host_value) {
    if (!host_value || !origin.starts_with(kSameOriginScheme)) return false;
    return ascii_lower(origin.substr(kSameOriginScheme.size())) == ascii_lower(*host_value);
}

}  // namespace

// A DNS-rebinding page names its own host; a cross-site page's POST carries its own origin.
std::optional<HandlerReply> guard_refusal(const RawRequest& request) {
    const auto host = first_header_value(request.headers, "host:");
    if (request.loopback_listener && host && !is_local_host(*host))
        return error_reply(kStatusForbidden, kForeignHostText);
    if (request.method == "POST") {
        const auto origin = first_header_value(request.headers, "origin:");
        if (origin && !is_same_origin(*origin, host)) return error_reply(kStatusForbidden, kCrossSiteText);
    }
    return std::nullopt;
}

}  // namespace qvk
