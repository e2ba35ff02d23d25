// Placeholder until the monitoring module lands.
#include "panel/monitor.h"

#include <thread>

namespace qvk {

SnapshotHistory new_history() { return {}; }

std::string run_command(const std::string&, const std::vector<std::string>&) { return {}; }
std::optional<Json> fetch_json(const std::string&) { return std::nullopt; }

Json collect_snapshot(const ModelServerStatus& status) {
    return {{"llama_ok", status.ok}, {"llama_model", status.model}};
}

void sampler_cycle(const Shared<ModelServerStatus>&, const Shared<SnapshotHistory>&) {}

void sampler_loop(Shared<ModelServerStatus>, Shared<SnapshotHistory>) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(5));
}

}  // namespace qvk
