#pragma once
// The two guards every request passes before routing: the Host guard against DNS rebinding
// and the Origin guard against cross-site POSTs.
#include <optional>

#include "panel/reply.h"
#include "panel/request.h"

namespace qvk {

// The 403 refusal of a request that fails a guard; nullopt when it passes both.
std::optional<HandlerReply> guard_refusal(const RawRequest& request);

}  // namespace qvk
