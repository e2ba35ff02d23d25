// The read-only answers.
#include "panel/answers.h"

#include "panel/action.h"

namespace qvk {
namespace {

const char* const kNoLoginUser = "本机用户";

}  // namespace

HandlerReply handle_state(const Shared<ModelServerStatus>& status) {
    auto locked = status.lock();
    return json_reply(kStatusOk, collect_snapshot(*locked));
}

HandlerReply handle_health(const Shared<ModelServerStatus>& status) {
    auto locked = status.lock();
    return json_reply(kStatusOk, {{"model", locked->model}, {"ok", locked->ok}});
}

// The array joined at the last push goes out as it is; the reply shares it, so the lock is held
// only to take it.
HandlerReply handle_history(const Shared<SnapshotHistory>& history) {
    std::shared_ptr<const std::string> array = history.lock()->joined_text();
    return raw_reply(kStatusOk, kJsonContentType, *array, array);
}

HandlerReply handle_logs() { return json_reply(kStatusOk, Json::array()); }

HandlerReply handle_me() {
    if (no_login_mode()) return json_reply(kStatusOk, {{"noauth", true}, {"ok", true}, {"user", kNoLoginUser}});
    return json_reply(kStatusOk, {{"noauth", false}, {"ok", true}});
}

}  // namespace qvk
