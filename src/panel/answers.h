#pragma once
// The read-only answers, and the control action's authorisation and answer.
#include <string>
#include <string_view>

#include "panel/auth.h"
#include "panel/json.h"
#include "panel/monitor.h"
#include "panel/reply.h"
#include "panel/shared.h"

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

HandlerReply handle_state(const Shared<ModelServerStatus>& status);
HandlerReply handle_health(const Shared<ModelServerStatus>& status);
HandlerReply handle_history(const Shared<SnapshotHistory>& history);
HandlerReply handle_logs();
HandlerReply handle_me();
HandlerReply handle_action(const AuthState& auth, const std::string& session, const Json& body);

}  // namespace qvk
