#pragma once
// The route table: method and path to handler.
#include <string>
#include <vector>

#include "panel/download.h"
#include "panel/json.h"
#include "panel/reply.h"
#include "panel/state.h"

namespace qvk {

HandlerReply route(const RawRequest& request, const PanelState& state);

// The body of a POST route as JSON; null when it is not exactly one JSON value.
Json parse_body(const std::string& body);

// "url" and "repo": the member's string, else "". "dir": the member's string, else "models".
std::string body_text(const Json& body, const char* key);
std::string body_dir(const Json& body);

// The chosen files of a repository download, from the body's "files".
std::vector<SelectedFile> selected_files(const Json& body);

}  // namespace qvk
