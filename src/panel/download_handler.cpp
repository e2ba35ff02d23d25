// The download routes: their request bodies read, their outcomes answered.
#include "panel/download_handler.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace qvk {
namespace {

// Used when the body has no string "dir".
constexpr const char* kDefaultDownloadDir = "models";

}  // namespace

HandlerReply handle_download_status(const Shared<DownloadState>& downloads) {
    return json_reply(kStatusOk, download_status(downloads));
}

HandlerReply handle_download_engines() { return json_reply(kStatusOk, download_engines()); }

// A missing or non-string "url" becomes "", which start_download's scheme check refuses.
HandlerReply handle_download_start(const Shared<DownloadState>& downloads, const Json& body) {
    return outcome_reply(start_download(downloads, body_text(body, "url"), body_dir(body)), OutcomeStatus::FromOk);
}

HandlerReply handle_download_cancel(const Shared<DownloadState>& downloads) {
    // Cancel always answers 200; the body's "ok" still carries the outcome.
    return outcome_reply(cancel_download(downloads), OutcomeStatus::AlwaysOk);
}

HandlerReply handle_repo_list(const Json& body) { return listing_reply(list_repo_files(body_text(body, "repo"))); }

HandlerReply handle_repo_start(const Shared<DownloadState>& downloads, const Json& body) {
    return outcome_reply(
        start_repo_download(downloads, body_text(body, "repo"), selected_files(body), body_dir(body)),
        OutcomeStatus::FromOk);
}

std::string body_text(const Json& body, const char* key) { return json_string_member(body, key).value_or(""); }

std::string body_dir(const Json& body) { return json_string_member(body, "dir").value_or(kDefaultDownloadDir); }

// An entry may be a bare string (size 0) or an object with a string "name" and an optional "size".
// Other entries are skipped. A body that is not an object, or a "files" that is not an array,
// gives an empty list.
std::vector<SelectedFile> selected_files(const Json& body) {
    std::vector<SelectedFile> files;
    if (!body.is_object()) return files;
    const auto list = body.find("files");
    if (list == body.end() || !list->is_array()) return files;
    for (const Json& entry : *list) {
        if (entry.is_string()) {
            files.push_back({entry.get<std::string>(), 0});
        } else if (auto name = json_string_member(entry, "name")) {
            const auto size = entry.find("size");
            // A "size" that json_u64 cannot read counts as 0.
            files.push_back({std::move(*name), size == entry.end() ? 0 : json_u64(*size).value_or(0)});
        }
    }
    return files;
}

HandlerReply outcome_reply(const DownloadOutcome& outcome, OutcomeStatus rule) {
    // The status follows the rule, while the body always carries the true outcome.
    const bool answered_ok = outcome.ok || rule == OutcomeStatus::AlwaysOk;
    return json_reply(answered_ok ? kStatusOk : kStatusBadRequest,
                      {{"message", outcome.message}, {"ok", outcome.ok}});
}

HandlerReply listing_reply(Json listing) {
    const auto ok = listing.find("ok");
    // Only the JSON true counts; 1 or "true" does not.
    const bool listed = ok != listing.end() && ok->is_boolean() && ok->get<bool>();
    if (listed) return json_reply(kStatusOk, std::move(listing));
    // 503 only when "error" is exactly the busy text; any other failure answers 400.
    const bool busy = json_string_member(listing, "error") == std::optional<std::string>(kListingsBusyText);
    return json_reply(busy ? kStatusServiceUnavailable : kStatusBadRequest, std::move(listing));
}

}  // namespace qvk
