/*
 * Declares the read-only request handlers: state and health read the shared server status, history
 * reads the snapshot history, and logs and me take no argument.
 */
#pragma once
// The read-only answers.
#include "panel/monitor.h"
#include "panel/reply.h"
#include "panel/shared.h"

namespace qvk {

HandlerReply handle_state(const Shared<ModelServerStatus>& status);
HandlerReply handle_health(const Shared<ModelServerStatus>& status);
HandlerReply handle_history(const Shared<SnapshotHistory>& history);
HandlerReply handle_logs();
HandlerReply handle_me();

}  // namespace qvk
