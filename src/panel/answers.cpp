// The read-only answers and the control action's authorisation.
#include "panel/answers.h"

#include "panel/action.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/env.h"

namespace qvk {
namespace {

const char* const kNotAuthorisedText = "未登录或会话已过期";
const char* const kMissingActionOrName = "缺少 action 或 name 参数";
const char* const kNoLoginUser = "本机用户";
const char* const kDefaultEngine = "LXC";

// The member's string when it holds at least one character.
std::optional<std::string> non_empty_member(const Json& body, std::string_view key) {
    auto text = json_string_member(body, key);
    if (text && text->empty()) return std::nullopt;
    return text;
}

}  // namespace

bool no_login_mode() { return platform::get_env("QVK_NO_AUTH") == std::optional<std::string>("1"); }

bool action_authorised(const AuthState& auth, std::string_view session, const Json& body) {
    if (no_login_mode()) return true;
    std::string token = json_string_member(body, "token").value_or("");
    if (!token.empty() && platform::constant_time_equal(token, auth.token)) return true;
    return session_live(auth, session, platform::unix_seconds());
}

HandlerReply control_right_refusal(RefusalForm form) {
    if (form == RefusalForm::Error) return error_reply(kStatusForbidden, kNotAuthorisedText);
    return json_reply(kStatusForbidden, {{"message", kNotAuthorisedText}, {"ok", false}});
}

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

HandlerReply handle_action(const AuthState& auth, const std::string& session, const Json& body) {
    if (!action_authorised(auth, session, body)) return control_right_refusal(RefusalForm::Error);
    auto action = non_empty_member(body, "action");
    auto name = non_empty_member(body, "name");
    if (!action || !name) return error_reply(kStatusBadRequest, kMissingActionOrName);
    std::string engine = json_string_member(body, "engine").value_or(kDefaultEngine);

    auto command = control_command(*action, *name, engine);
    if (auto* refusal = std::get_if<HandlerReply>(&command)) return std::move(*refusal);
    return run_control_command(std::get<std::vector<std::string>>(command), kActionTimeLimit);
}

}  // namespace qvk
