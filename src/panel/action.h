#pragma once
// The control action: its authorisation, which the download operations share, and its command,
// composed from the request, checked, run without a shell.
#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "panel/auth.h"
#include "panel/json.h"
#include "panel/reply.h"

namespace qvk {

// QVK_NO_AUTH holds exactly "1"; read anew at every call.
bool no_login_mode();

// The control action's authorisation: no-login mode, the body's non-empty "token" equal to
// token.txt's, or a live session. Called with the AuthState lock held.
bool action_authorised(const AuthState& auth, std::string_view session, const Json& body);

// How a request without the control right is answered (403): the control action as an error,
// the download operations as an outcome.
enum class RefusalForm {
    Error,    // {"error"}
    Outcome,  // {"message", "ok": false}
};
HandlerReply control_right_refusal(RefusalForm form);

// A control command may run this long before it is killed and answered "超时".
inline constexpr std::chrono::seconds kActionTimeLimit{60};

// The command words (program first) for the action on the target that engine selects, or
// the 400 reply refusing an unsupported action or a name that is no plain container name.
std::variant<std::vector<std::string>, HandlerReply> control_command(const std::string& action,
                                                                     const std::string& name,
                                                                     const std::string& engine);

// Runs the words without a shell; 200 [] on exit code 0, else 400 "执行失败：…".
HandlerReply run_control_command(const std::vector<std::string>& words, std::chrono::milliseconds limit);

// The authorisation, then the command the body asks for, run with kActionTimeLimit. Called with
// the AuthState lock held.
HandlerReply handle_action(const AuthState& auth, const std::string& session, const Json& body);

}  // namespace qvk
