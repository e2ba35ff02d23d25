// Model-server status and the sampler.
#include <thread>

#include <nlohmann/json.hpp>

#include "panel/monitor.h"

namespace qvk {
namespace {

std::string model_server_url(std::uint16_t port, const char* path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

std::optional<std::string> first_model_id(const Json& models) {
    if (!models.is_object()) return std::nullopt;
    auto data = models.find("data");
    // Yields nullopt unless "data" is a non-empty array.
    if (data == models.end() || !data->is_array() || data->empty()) return std::nullopt;
    return json_string_member(data->front(), "id");
}

void probe_model_server(ModelServerStatus& status, std::uint16_t port, std::chrono::milliseconds probe_limit) {
    // Any failed health probe counts; the kFailuresUntilDown-th in a row marks the server down.
    if (!fetch_json(model_server_url(port, "/health"), probe_limit)) {
        ++status.fail_count;  // wraps past its largest value, leaving ok false
        if (status.fail_count >= kFailuresUntilDown) status.ok = false;
        return;
    }
    // A single success resets both values.
    status.fail_count = 0;
    status.ok = true;
    if (auto models = fetch_json(model_server_url(port, "/v1/models"), probe_limit)) {
        // A failed or idless model list keeps the previous model name.
        if (auto id = first_model_id(*models)) status.model = std::move(*id);
    }
}

void sampler_cycle(const Shared<ModelServerStatus>& status, const Shared<SnapshotHistory>& history,
                   std::uint16_t model_server_port, std::chrono::milliseconds probe_limit) {
    {
        auto locked = status.lock();
        probe_model_server(*locked, model_server_port, probe_limit);
    }
    // The status lock is released between probe and snapshot, so another thread may run in
    // between.
    Json snapshot;
    {
        auto locked = status.lock();
        snapshot = collect_snapshot(*locked);
    }
    // Serialised with no lock held; history's lock is taken only after the status lock is
    // released.
    std::string text = dump_json(snapshot);
    history.lock()->push(std::move(text));
}

void sampler_loop(Shared<ModelServerStatus> status, Shared<SnapshotHistory> history,
                  std::chrono::milliseconds pause) {
    for (;;) {
        // The pause comes first, so the first snapshot appears one pause after start.
        std::this_thread::sleep_for(pause);
        sampler_cycle(status, history);
    }
}

}  // namespace qvk
