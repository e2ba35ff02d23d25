// Placeholder until the monitoring module lands.
#include "panel/handler.h"

#include "platform/clock.h"
#include "platform/env.h"

namespace qvk {

// Only the exact value "1" turns login off; an unset variable or any other value keeps every
// check.
bool no_login_mode() { return platform::get_env("QVK_NO_AUTH") == std::optional<std::string>("1"); }

bool action_authorised(const AuthState& auth, std::string_view session, const Json& body) {
    if (no_login_mode()) return true;
    std::string token = json_string_member(body, "token").value_or("");
    // An empty token never matches, and a non-empty one is compared in constant time; failing
    // that, the session must still be live at the current Unix time.
    if (!token.empty() && constant_time_equal(token, auth.token)) return true;
    return session_live(auth, session, platform::unix_seconds());
}

HandlerReply handle_state(const Shared<ModelServerStatus>& status) {
    // The snapshot is collected while the status lock is held.
    auto locked = status.lock();
    return json_reply(200, collect_snapshot(*locked));
}

HandlerReply handle_health(const Shared<ModelServerStatus>& status) {
    auto locked = status.lock();
    return json_reply(200, {{"model", locked->model}, {"ok", locked->ok}});
}

HandlerReply handle_history(const Shared<SnapshotHistory>& history) {
    auto locked = history.lock();
    Json out = Json::array();
    // Each stored snapshot is copied into the array in stored order while the history lock is
    // held.
    for (const auto& s : locked->snapshots) out.push_back(s);
    return json_reply(200, std::move(out));
}

HandlerReply handle_logs() { return json_reply(200, Json::array()); }

HandlerReply handle_me() {
    if (no_login_mode()) return json_reply(200, {{"noauth", true}, {"ok", true}, {"user", "本机用户"}});
    return json_reply(200, {{"noauth", false}, {"ok", true}});
}

HandlerReply handle_action(const AuthState& auth, const std::string& session, const Json& body) {
    if (!action_authorised(auth, session, body)) return json_reply(403, {{"error", "未登录或会话已过期"}});
    // Even an authorised request gets 400, because no action is carried out here.
    return json_reply(400, {{"error", "缺少 action 或 name 参数"}});
}

}  // namespace qvk
