#pragma once
// PanelState: the four shared records, always handed on together.
#include "panel/auth.h"
#include "panel/download.h"
#include "panel/monitor.h"
#include "panel/shared.h"

namespace qvk {

struct PanelState {
    Shared<AuthState> auth;
    Shared<ModelServerStatus> model_status;
    Shared<SnapshotHistory> history;
    Shared<DownloadState> downloads;
};

// Records as run_panel builds them: the given accounts, the initial status, an empty history
// and an empty download slot.
PanelState make_panel_state(AuthState auth);

}  // namespace qvk
