#pragma once
// What the request reader hands to the router: one request, split into its parts.
#include <string>

namespace qvk {

struct RawRequest {
    std::string method;        // first token of the request line, as sent
    std::string target;        // second token, as sent (query kept, nothing decoded)
    std::string headers;       // header lines joined with "\n"
    std::string body;          // text after the first blank-line separator
    std::string peer_address;  // remote IP: dotted decimal, or RFC 5952 IPv6
    bool loopback_listener = false;  // the listening socket is bound to a loopback address
};

}  // namespace qvk
