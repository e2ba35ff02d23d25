#pragma once
// What the HTTP layer hands to the router, and what every handler answers.
#include <cstdint>
#include <string>
#include <string_view>

#include "panel/json.h"

namespace qvk {

struct RawRequest {
    std::string method;        // first token of the request line, as sent
    std::string target;        // second token, as sent (query kept, nothing decoded)
    std::string headers;       // header lines joined with "\n"
    std::string body;          // text after the first blank-line separator
    std::string peer_address;  // remote IP: dotted decimal, or RFC 5952 IPv6
    bool loopback_listener = false;  // the listening socket is bound to a loopback address
};

struct HandlerReply {
    Json body;  // a JSON string goes out as its raw text; any other value as compact JSON
    std::uint16_t status_code = 200;
    std::string content_type;
};

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

inline HandlerReply json_reply(std::uint16_t status, Json body) {
    return HandlerReply{std::move(body), status, std::string(kJsonContentType)};
}

}  // namespace qvk
