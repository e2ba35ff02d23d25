#pragma once
// Command runner, machine snapshot, model-server status, sampler.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/history.h"
#include "panel/json.h"
#include "panel/shared.h"
#include "platform/system_info.h"

namespace qvk {

// A program still running after this long is killed and counts as silent, so a hung
// nvidia-smi cannot hold the status lock (and every state and health answer) for ever.
inline constexpr std::chrono::seconds kCommandTimeLimit{10};

inline constexpr std::uint16_t kModelServerPort = 8008;
// curl's own limit ("-m") for one model-server probe.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{3000};
inline constexpr std::uint32_t kFailuresUntilDown = 3;
inline constexpr std::chrono::seconds kSamplerPause{5};

struct ModelServerStatus {
    std::string model;            // "id" of the first model of the last usable model list
    std::uint32_t fail_count = 0;  // failed health probes in a row
    bool ok = true;               // false once kFailuresUntilDown probes in a row failed
};

// Runs program (bare name, PATH search) with args, no shell; its standard output decoded as
// UTF-8 and trimmed of Unicode white space. "" when it cannot start, runs past the limit or
// writes more than the output cap.
std::string run_command(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit = kCommandTimeLimit);
// curl -s -m <limit in seconds> url; any JSON value, or nullopt.
std::optional<Json> fetch_json(const std::string& url, std::chrono::milliseconds limit = kProbeTimeLimit);

// The snapshot's parts, each from its raw reading.
Json gpu_entries(std::string_view nvidia_smi_output);
Json memory_json(const std::optional<platform::MemoryReading>& reading);
Json disk_json(const std::optional<platform::DiskReading>& reading);

// The machine snapshot; the caller holds the status lock.
Json collect_snapshot(const ModelServerStatus& status);

// The "id" of the first element of a model list's "data", when it is a string.
std::optional<std::string> first_model_id(const Json& models);

// Health probe, and on success the model-list probe; the caller holds the status lock.
void probe_model_server(ModelServerStatus& status, std::uint16_t port = kModelServerPort,
                        std::chrono::milliseconds probe_limit = kProbeTimeLimit);

// One sampler cycle without the pause: probes, snapshot, history append.
// The port is the model server's; tests give their own stub's.
void sampler_cycle(const Shared<ModelServerStatus>& status, const Shared<SnapshotHistory>& history,
                   std::uint16_t model_server_port = kModelServerPort,
                   std::chrono::milliseconds probe_limit = kProbeTimeLimit);
// A cycle after every pause, for ever.
[[noreturn]] void sampler_loop(Shared<ModelServerStatus> status, Shared<SnapshotHistory> history,
                               std::chrono::milliseconds pause = kSamplerPause);

}  // namespace qvk
