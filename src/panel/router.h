#pragma once
// The route table: method and path to handler, with the request guards in front of it.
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

// How a download operation's outcome sets the reply status.
enum class OutcomeStatus {
    FromOk,    // 200 when ok, else 400 (the starts)
    AlwaysOk,  // 200 whatever the outcome (cancel)
};

// {"message","ok"} with the status of rule.
HandlerReply outcome_reply(const DownloadOutcome& outcome, OutcomeStatus rule);
// The repository listing unchanged; 200 exactly when its "ok" member is the JSON true, else 400.
HandlerReply listing_reply(Json listing);

}  // namespace qvk
