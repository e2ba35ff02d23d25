#pragma once
// The route table: method and path to handler, with the request guards in front of it.
#include <string>

#include "panel/json.h"
#include "panel/reply.h"
#include "panel/request.h"
#include "panel/state.h"

namespace qvk {

HandlerReply route(const RawRequest& request, const PanelState& state);

// The body of a POST route as JSON; null when it is not exactly one JSON value.
Json parse_body(const std::string& body);

}  // namespace qvk
