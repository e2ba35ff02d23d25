#pragma once
// The download slot: engines, single-file and repository downloads, progress and cancel.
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

struct DownloadJob {
    std::string url;
    std::string filename;
    std::string path;
    std::string state;  // "running", "done", "error", "canceled"
    std::string error;
    std::string engine;  // "aria2c" or "curl"
    std::vector<DownloadFile> files;
    std::chrono::steady_clock::time_point last_sample{};
    std::uint64_t total = 0;
    std::uint64_t started = 0;
    std::uint64_t last_bytes = 0;
    std::uint64_t speed = 0;
    std::uint64_t declared_total = 0;
};

struct DownloadState {
    std::optional<platform::Child> child;  // present exactly while the job runs
    std::optional<DownloadJob> job;
};

bool engine_available(const std::string& name);
Json download_engines();

DownloadOutcome start_download(const Shared<DownloadState>& downloads, const std::string& url,
                               const std::string& dir);
DownloadOutcome start_repo_download(const Shared<DownloadState>& downloads, const std::string& repo,
                                    const std::vector<SelectedFile>& files, const std::string& dir);
DownloadOutcome cancel_download(const Shared<DownloadState>& downloads);

void refresh_download(const Shared<DownloadState>& downloads);
Json download_status(const Shared<DownloadState>& downloads);
[[noreturn]] void download_watch_loop(Shared<DownloadState> downloads);

Json list_repo_files(const std::string& repo);

}  // namespace qvk
