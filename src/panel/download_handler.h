#pragma once
// The download routes' answers. Each reads its own members of the request body, which the
// router hands over parsed.
#include <string>
#include <vector>

#include "panel/download.h"
#include "panel/json.h"
#include "panel/reply.h"
#include "panel/shared.h"

namespace qvk {

HandlerReply handle_download_status(const Shared<DownloadState>& downloads);
HandlerReply handle_download_engines();
// Body: "url", "dir".
HandlerReply handle_download_start(const Shared<DownloadState>& downloads, const Json& body);
HandlerReply handle_download_cancel(const Shared<DownloadState>& downloads);
// Body: "repo".
HandlerReply handle_repo_list(const Json& body);
// Body: "repo", "files", "dir".
HandlerReply handle_repo_start(const Shared<DownloadState>& downloads, const Json& body);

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
// The repository listing unchanged; 200 exactly when its "ok" member is the JSON true, 503 when
// it found no turn, else 400.
HandlerReply listing_reply(Json listing);

}  // namespace qvk
