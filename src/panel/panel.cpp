#include "panel/panel.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "panel/auth.h"
#include "panel/data_dir.h"
#include "panel/download.h"
#include "panel/listener.h"
#include "panel/log.h"
#include "panel/state.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/resource_limits.h"
#include "platform/thread.h"

namespace qvk {
namespace {

// A background loop on a thread of its own; a loop that ends, by an exception too, leaves
// one log line under its name.
template <class Loop>
void start_background_loop(const char* name, Loop loop) {
    auto error = platform::start_detached(platform::kDefaultStackBytes, [name, loop = std::move(loop)]() noexcept {
        try {
            loop();
        } catch (const std::exception& e) {
            log_line(std::string(name) + " stopped: " + e.what() + "\n");
        } catch (...) {
            log_line(std::string(name) + " stopped\n");
        }
    });
    if (error) throw std::runtime_error("failed to spawn thread: " + *error);
}

}  // namespace

void run_panel(const std::string& data_dir, std::chrono::milliseconds sampler_pause) {
    platform::raise_open_file_limit();
    // Not fatal: without the folder there is no token, and the first run's accounts say why they stay unwritten.
    (void)platform::create_directories(data_dir);

    std::string token = read_token(data_dir);
    std::vector<User> users = load_users(platform::join_path(data_dir, "users.json"));
    PanelState state = make_panel_state(new_auth_state(std::move(token), std::move(users)));
    state.downloads.lock()->data_dir = data_dir;

    start_background_loop("[monitor] sampler",
                          [status = state.model_status, history = state.history, sampler_pause] {
                              sampler_loop(status, history, sampler_pause);
                          });
    start_background_loop("[download] watcher", [downloads = state.downloads] { download_watch_loop(downloads); });

    serve(state);
}

}  // namespace qvk
