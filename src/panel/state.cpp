/*
 * Builds the four shared records, each behind its own mutex.
 */
#include "panel/state.h"

#include <utility>

#include "panel/history.h"

namespace qvk {

PanelState make_panel_state(AuthState auth) {
    // The status starts up, with no model and no failures.
    return PanelState{
        Shared<AuthState>::make(std::move(auth)),
        Shared<ModelServerStatus>::make(ModelServerStatus{"", 0, true}),
        Shared<SnapshotHistory>::make(new_history()),
        Shared<DownloadState>::make(),
    };
}

}  // namespace qvk
