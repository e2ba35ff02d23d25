#pragma once
// The body bytes the HTTP layer writes for a reply.
#include <string>

#include "panel/http.h"

namespace qvk::test {

inline std::string wire_body(const HandlerReply& reply) {
    std::string scratch;
    return std::string(reply_body(reply, scratch));
}

}  // namespace qvk::test
