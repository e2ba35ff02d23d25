/*
 * Carries out the panel's control action. The request is authorised, its action, name and engine
 * become an argument list, and that list runs as a child process under a time limit. The engine
 * selects a sudo systemctl call on the fixed service unit, docker or lxc. Only the docker and lxc
 * forms use the request's name, after the plain-name check. A failed run is answered with the
 * whole command and a one-line reason.
 */
#include "panel/action.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/process.h"
#include "text/text.h"
#include "text/unicode_upper.h"

namespace qvk {
namespace {

constexpr std::array<std::string_view, 3> kSupportedActions = {"start", "restart", "stop"};
const char* const kServiceUnit = "llama-server";
const char* const kNotAuthorisedText = "未登录或会话已过期";
const char* const kMissingActionOrName = "缺少 action 或 name 参数";
const char* const kDefaultEngine = "LXC";

enum class Target { Lxc, Docker, Service };

// The engine is compared after Unicode upper-casing, so "docker" and "Docker" both give Docker.
// Any other engine, an empty one included, falls back to lxc.
Target target_of(const std::string& engine) {
    std::string upper = unicode_upper(engine);
    if (upper == "DOCKER") return Target::Docker;
    if (upper == "LLAMA" || upper == "SERVICE") return Target::Service;
    return Target::Lxc;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A letter or digit, then letters, digits, "_", "." or "-": nothing a program could take for
// an option or a path.
bool plain_container_name(std::string_view name) {
    // A leading '-' or '.' fails here, so "-f" and "..x" are refused while "web-1.a_b" passes both
    // checks.
    if (name.empty() || !ascii_alnum(name.front())) return false;
    auto allowed = [](char c) { return ascii_alnum(c) || c == '_' || c == '.' || c == '-'; };
    return std::all_of(name.begin(), name.end(), allowed);
}

std::string joined_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out.push_back(' ');
        out.append(word);
    }
    return out;
}

// The last line of standard error that holds more than white space, trimmed; "" when none.
std::string last_error_line(const std::string& err) {
    // The text is decoded lossily so the reason placed in the reply is valid UTF-8. Every line is
    // visited, and only the last non-blank one is kept.
    std::string text = decode_utf8_lossy(err);
    std::string_view rest = text;
    std::string_view last;
    while (auto line = next_line(rest)) {
        std::string_view trimmed = trim_unicode_space(*line);
        if (!trimmed.empty()) last = trimmed;
    }
    return std::string(last);
}

// Reasons come in priority order: the start error, "超时" on timeout, the last stderr line, and only
// then the exit code, e.g. "退出码 3".
std::string failure_reason(const platform::CommandResult& result) {
    if (!result.started) return result.start_error;
    if (result.timed_out) return "超时";
    std::string line = last_error_line(result.err);
    if (!line.empty()) return line;
    return "退出码 " + std::to_string(result.exit_code);
}

// The member's string when it holds at least one character.
std::optional<std::string> non_empty_member(const Json& body, std::string_view key) {
    auto text = json_string_member(body, key);
    // An absent member and an empty string both end as nullopt, so both lead to the same
    // missing-parameter reply.
    if (text && text->empty()) return std::nullopt;
    return text;
}

}  // namespace

bool no_login_mode() { return platform::get_env("QVK_NO_AUTH") == std::optional<std::string>("1"); }

bool action_authorised(const AuthState& auth, std::string_view session, const Json& body) {
    if (no_login_mode()) return true;
    std::string token = json_string_member(body, "token").value_or("");
    // A body without a token, or with an empty one, never reaches the comparison and falls through
    // to the session check.
    if (!token.empty() && platform::constant_time_equal(token, auth.token)) return true;
    return session_live(auth, session, platform::unix_seconds());
}

HandlerReply control_right_refusal(RefusalForm form) {
    if (form == RefusalForm::Error) return error_reply(kStatusForbidden, kNotAuthorisedText);
    return json_reply(kStatusForbidden, {{"message", kNotAuthorisedText}, {"ok", false}});
}

std::variant<std::vector<std::string>, HandlerReply> control_command(const std::string& action,
                                                                     const std::string& name,
                                                                     const std::string& engine) {
    // The action must match start, restart or stop exactly and case-sensitively. It is checked
    // before the engine, so an unsupported action is refused for every target.
    if (std::find(kSupportedActions.begin(), kSupportedActions.end(), action) == kSupportedActions.end())
        return error_reply(kStatusBadRequest, "不支持的操作：" + action);
    Target target = target_of(engine);
    // The service form ignores the name, and sudo -n makes it fail rather than wait for a
    // password.
    if (target == Target::Service) return std::vector<std::string>{"sudo", "-n", "systemctl", action, kServiceUnit};
    if (!plain_container_name(name)) return error_reply(kStatusBadRequest, "名称不合法：" + name);
    return std::vector<std::string>{target == Target::Docker ? "docker" : "lxc", action, name};
}

HandlerReply run_control_command(const std::vector<std::string>& words, std::chrono::milliseconds limit) {
    if (words.empty()) return error_reply(kStatusBadRequest, "执行失败：（没有命令）");
    std::vector<std::string> args(words.begin() + 1, words.end());
    platform::CommandResult result = platform::run_to_end(words.front(), args, limit, /*capture_stderr=*/true);
    // Success needs ran_to_end and exit code 0. Anything else, a timeout included, becomes a 400
    // naming the whole command.
    if (result.ran_to_end() && result.exit_code == 0) return json_reply(kStatusOk, Json::array());
    return error_reply(kStatusBadRequest, "执行失败：" + joined_words(words) + "（" + failure_reason(result) + "）");
}

HandlerReply handle_action(const AuthState& auth, const std::string& session, const Json& body) {
    if (!action_authorised(auth, session, body)) return control_right_refusal(RefusalForm::Error);
    auto action = non_empty_member(body, "action");
    auto name = non_empty_member(body, "name");
    if (!action || !name) return error_reply(kStatusBadRequest, kMissingActionOrName);
    // Only an absent engine takes the "LXC" default. An engine string that is present but
    // unrecognised also lands on lxc in target_of.
    std::string engine = json_string_member(body, "engine").value_or(kDefaultEngine);

    auto command = control_command(*action, *name, engine);
    if (auto* refusal = std::get_if<HandlerReply>(&command)) return std::move(*refusal);
    return run_control_command(std::get<std::vector<std::string>>(command), kActionTimeLimit);
}

}  // namespace qvk
