#pragma once
// The download slot: engines, single-file and repository downloads, progress and cancel, as
// the download handler and the watcher call them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "panel/json.h"
#include "panel/shared.h"
#include "platform/process.h"

namespace qvk {

struct DownloadFile {
    std::string name;  // relative to the job's path
    std::string url;
    std::uint64_t size = 0;  // declared
};

struct SelectedFile {
    std::string name;
    std::uint64_t size = 0;
};

struct DownloadOutcome {
    bool ok = false;
    std::string message;
};

enum class JobState { Running, Done, Error, Canceled };

struct DownloadJob {
    std::string url;
    std::string filename;
    std::string path;
    JobState state = JobState::Running;
    std::string error;
    std::string engine;  // "aria2c" or "curl"
    std::vector<DownloadFile> files;
    std::chrono::steady_clock::time_point last_sample{};
    std::uint64_t total = 0;
    std::uint64_t started = 0;
    std::uint64_t last_bytes = 0;
    std::uint64_t speed = 0;
};

struct DownloadState {
    std::optional<platform::Child> child;  // present exactly while the job runs
    std::optional<DownloadJob> job;
    // The panel's data directory, whose own files no download may replace; set by run_panel.
    std::optional<std::string> data_dir;
};

// {"aria2c", "curl", "note", "recommended"}.
Json download_engines();

DownloadOutcome start_download(const Shared<DownloadState>& downloads, const std::string& url,
                               const std::string& dir);
DownloadOutcome start_repo_download(const Shared<DownloadState>& downloads, const std::string& repo,
                                    const std::vector<SelectedFile>& files, const std::string& dir);
DownloadOutcome cancel_download(const Shared<DownloadState>& downloads);

Json download_status(const Shared<DownloadState>& downloads);
[[noreturn]] void download_watch_loop(Shared<DownloadState> downloads);

// The listing's answer; {"error": kListingsBusyText, "ok": false} when it found no turn in time.
Json list_repo_files(const std::string& repo);
inline constexpr const char* kListingsBusyText = "同时列出的仓库太多，请稍后再试";

}  // namespace qvk
