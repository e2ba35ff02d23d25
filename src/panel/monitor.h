#pragma once
// Command runner, machine snapshot, model-server status and snapshot history, sampler.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "panel/json.h"
#include "panel/shared.h"

namespace qvk {

struct ModelServerStatus {
    std::string model;
    std::uint32_t fail_count = 0;
    bool ok = true;
};

inline constexpr std::size_t kHistoryCapacity = 300;

struct SnapshotHistory {
    std::deque<Json> snapshots;  // oldest first, at most kHistoryCapacity
};

SnapshotHistory new_history();

// Runs program (bare name, PATH search) with args, no shell; its standard output decoded as
// UTF-8 and trimmed of Unicode white space. "" when it cannot start.
std::string run_command(const std::string& program, const std::vector<std::string>& args);
// curl -s -m 3 url; any JSON value, or nullopt.
std::optional<Json> fetch_json(const std::string& url);

// The machine snapshot; the caller holds the status lock.
Json collect_snapshot(const ModelServerStatus& status);

// One sampler cycle without the pause: probes, snapshot, history append.
void sampler_cycle(const Shared<ModelServerStatus>& status, const Shared<SnapshotHistory>& history);
[[noreturn]] void sampler_loop(Shared<ModelServerStatus> status, Shared<SnapshotHistory> history);

}  // namespace qvk
