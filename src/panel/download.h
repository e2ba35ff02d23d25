#pragma once
// The download slot: engines, single-file and repository downloads, progress and cancel.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The mirror of the model hub. QVK_MIRROR_HOST (host or host:port), read at each use, replaces
// the built-in host.
inline constexpr const char* kMirrorHost = "hf-mirror.com";
inline constexpr const char* kMirrorName = "hf-mirror";
inline constexpr const char* kHubHost = "huggingface.co";
inline constexpr const char* kHubShortHost = "hf.co";
std::string mirror_host();

// Whether PATH holds the program; probed anew at every call.
bool engine_available(const std::string& name);
// {"aria2c", "curl", "note", "recommended"}.
Json download_engines();

DownloadOutcome start_download(const Shared<DownloadState>& downloads, const std::string& url,
                               const std::string& dir);
DownloadOutcome start_repo_download(const Shared<DownloadState>& downloads, const std::string& repo,
                                    const std::vector<SelectedFile>& files, const std::string& dir);
DownloadOutcome cancel_download(const Shared<DownloadState>& downloads);

// The file name of a single-file download: the URL's last path part, "model.gguf" when that
// cannot name a file or is not a safe_relative_name.
std::string file_name_from_url(const std::string& url);

void refresh_download(const Shared<DownloadState>& downloads);
Json download_status(const Shared<DownloadState>& downloads);
[[noreturn]] void download_watch_loop(Shared<DownloadState> downloads);

// Bytes a file really holds: its length, or its allocated bytes when those are fewer (a file
// written in segments is sparse until its holes fill). 0 when it cannot be read.
std::uint64_t file_size_or_zero(const std::string& path);
std::uint64_t job_bytes_on_disk(const DownloadJob& job);
std::string human_size(std::uint64_t bytes);
std::string eta_text(std::uint64_t seconds);

Json list_repo_files(const std::string& repo);
// The repository name in an owner/name text or a hub or mirror URL; no "/" when none is there.
std::string normalise_repo(std::string_view text);
std::string resolve_url(std::string_view repo, std::string_view name);
// The listing answer for the mirror's raw reply to the model-information request.
Json repo_listing_from_reply(const std::string& repo, std::string_view reply);

// Whether a file name may go to an engine: it stays inside the download directory (also as
// aria2c reads it, blanks around it trimmed) and inside the script's quotes, holds no control
// character, and each of its components is a plain name to the system (no device on Windows).
bool safe_relative_name(std::string_view name);

}  // namespace qvk
