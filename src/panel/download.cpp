// The download slot: engine probe, single-file start, watcher, status and cancel.
#include "panel/download.h"
#include "panel/download_internal.h"
#include "panel/download_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/os_texts.h"
#include "platform/path.h"
#include "platform/program_code.h"
#include "platform/url_argument.h"
#include "text/text.h"

namespace qvk {
namespace {

// The watcher sleeps this long between refreshes, so speed samples and the exit check still happen
// when no status request comes.
constexpr auto kWatchInterval = std::chrono::seconds(2);
// A gap shorter than this is skipped. A status request right after a watcher tick would otherwise
// divide a small delta by a tiny time.
constexpr double kMinSampleSeconds = 1.0;
// Exponential smoothing whose two shares sum to 1. An old speed of 10 MB/s and a sample of 5 MB/s
// give 0.6*10 + 0.4*5 = 8 MB/s.
constexpr double kSpeedKeep = 0.6;  // share of the old speed in the smoothed one
constexpr double kSpeedTake = 0.4;  // share of the new sample
// aria2c saves its control file when asked to stop; force only what is still there after this.
constexpr auto kCancelGrace = std::chrono::seconds(3);
// Passed to curl as its --max-time argument.
constexpr const char* kProbeMaxTime = "20";  // curl's own limit, seconds
// curl's --max-time bounds the probe; this only guards against a curl that hangs anyway.
constexpr auto kProbeBackstop = std::chrono::seconds(60);
// Used by file_name_from_url when the URL's last part cannot serve as a file name.
constexpr const char* kFallbackFileName = "model.gguf";
constexpr const char* kContentLengthPrefix = "content-length:";

// The data directory's own files, as the account store names them.
constexpr std::array<std::string_view, 4> kPanelFileNames = {"users.json", "token.txt", "初始口令.txt",
                                                             ".qvk-first-start.lock"};
// The names a repository start writes into its download folder. TargetGuard::examine records their
// identities so that no target can replace them.
constexpr std::array<std::string_view, 3> kWorkingFileNames = {kListFileName, kScriptFileName, kCurlConfigFileName};

// Refusal messages; each prefix gets the offending path or error text appended.
constexpr const char* kSchemeText = "只支持 http/https 链接";
constexpr const char* kPanelFilePrefix = "不能覆盖面板自己的文件：";
constexpr const char* kLinkTargetPrefix = "下载目标是链接，不能写入：";
constexpr const char* kUnexaminablePrefix = "无法检查下载位置：";
constexpr const char* kDataDirUnexaminableText = "无法检查面板的数据目录，未开始下载";
constexpr const char* kProgramCodePrefix = "不能在程序所在的文件夹里保存 .dll 或 .exe 文件：";
constexpr const char* kStartFailedPrefix = "启动下载失败：";
constexpr const char* kCanceledText = "已取消";

// Pairs the engine reported as "recommended" with the note shown for it. download_engines picks
// one of the three below.
struct EngineNote {
    const char* recommended;
    const char* note;
};
constexpr EngineNote kAria2cNote{"aria2c", "aria2c 已就绪（16 线程，实测 10-13 MB/s）"};
constexpr EngineNote kCurlNote{"curl", "只有 curl（单线程，约 4-5 MB/s）。装 aria2c 可快 2-3 倍"};
constexpr EngineNote kNoneNote{"none", "没有可用下载引擎"};

// A double as an unsigned count, the fraction dropped, clamped at both ends.
std::uint64_t saturating_count(double value) {
    // Written as !(value > 0) so that NaN gives 0 along with zero and negatives.
    if (!(value > 0)) return 0;
    // 2^64 is the first double past the uint64 range, and converting it or anything larger is
    // undefined, so it saturates instead.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// Control characters (below 32) and the characters Windows forbids in file names. A URL part
// holding any of them falls back to kFallbackFileName.
bool is_windows_forbidden(unsigned char c) {
    return c < 32 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Drops one leading '+' before parse_decimal, so "+123" gives 123.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    return parse_decimal(text);
}

// The file's length as the file system reports it (symbolic links followed), holes included.
std::uint64_t apparent_length_or_zero(const std::string& path) {
    // The apparent length counts holes, unlike stored_bytes_or_zero, which reports allocated
    // bytes.
    auto extent = platform::file_extent(path);
    return extent ? extent->length : 0;
}

// An engine that exits 0 after storing something else than the file (an error page served
// with status 200) must not count as done.
std::optional<std::string> size_mismatch(const DownloadJob& job) {
    // Only repository jobs list files; a single-file job's empty list passes. A declared size of 0
    // means no size is known, so that file is not checked.
    for (const auto& file : job.files) {
        if (file.size == 0) continue;
        std::uint64_t length = apparent_length_or_zero(platform::join_path(job.path, file.name));
        if (length != file.size) {
            return "文件大小不符：" + file.name + "（" + human_size(length) + " / " + human_size(file.size) + "）";
        }
    }
    return std::nullopt;
}

// Rate from bytes on disk since the last sample. With last_bytes at 100 MB, bytes at 120 MB and 2
// s elapsed, the rate is 10 MB/s.
void take_speed_sample(DownloadJob& job, std::uint64_t bytes, double elapsed) {
    // Returns without moving last_sample, so the next call measures over the whole longer gap.
    if (elapsed < kMinSampleSeconds) return;
    // On-disk bytes can fall below last_bytes, for example when the probed total seeded it higher.
    // The delta is then 0 instead of wrapping around.
    std::uint64_t delta = bytes > job.last_bytes ? bytes - job.last_bytes : 0;
    std::uint64_t rate = saturating_count(static_cast<double>(delta) / elapsed);
    double smoothed = kSpeedKeep * static_cast<double>(job.speed) + kSpeedTake * static_cast<double>(rate);
    // While speed is still 0, the sample is taken as it is rather than blended with 0.
    job.speed = job.speed == 0 ? rate : saturating_count(smoothed);
    job.last_bytes = bytes;
    job.last_sample = std::chrono::steady_clock::now();
}

// Needs both slot.job and slot.child, and refresh_download checks the child first. try_wait yields
// nothing while the engine still runs.
void check_exit(DownloadState& slot) {
    DownloadJob& job = *slot.job;
    std::optional<int> code = slot.child->try_wait();
    if (!code) return;
    // Raises the total to the bytes on disk when the probe found fewer or none, so a download of
    // unknown size can still reach 100%.
    job.total = std::max(job.total, job_bytes_on_disk(job));
    if (*code != 0) {
        job.state = JobState::Error;
        job.error = "下载引擎退出码 " + std::to_string(*code);
    } else if (auto mismatch = size_mismatch(job)) {
        job.state = JobState::Error;
        job.error = *mismatch;
    } else {
        job.state = JobState::Done;
    }
    job.speed = 0;
    // The reaped child is dropped, which keeps DownloadState's rule that a child is present only
    // while the job runs.
    slot.child.reset();
}

// Percent with one decimal, at most 100; 0 while the total is unknown.
double progress_percent(std::uint64_t size, std::uint64_t total) {
    // For example, size 512 with total 1000 gives 51.2.
    if (total == 0) return 0.0;
    // Capped because the bytes on disk may exceed the probed total.
    double pct = std::min(static_cast<double>(size) / static_cast<double>(total) * 100.0, 100.0);
    // Rounds to one decimal: 33.333 becomes 33.3.
    return std::round(pct * 10.0) / 10.0;
}

const char* job_state_text(JobState state) {
    switch (state) {
        case JobState::Running: return "running";
        case JobState::Done: return "done";
        case JobState::Error: return "error";
        case JobState::Canceled: return "canceled";
    }
    // Reached only for a value outside the four enumerators.
    return "error";
}

}  // namespace

// Only Running counts. A Done, Error or Canceled job leaves the slot free for a new start.
bool has_running_job(const DownloadState& slot) { return slot.job && slot.job->state == JobState::Running; }

bool make_directories(const std::string& dir) {
    // "" is the working directory, which already exists. create_directories reports success as
    // nullopt.
    return dir.empty() || platform::create_directories(dir) == std::nullopt;
}

// Read at each call, so a changed environment variable takes effect at the next use.
std::string mirror_host() { return platform::get_env("QVK_MIRROR_HOST").value_or(kMirrorHost); }

bool engine_available(const std::string& name) { return platform::find_program(name); }

Json download_engines() {
    bool aria2c = engine_available("aria2c");
    bool curl = engine_available("curl");
    // aria2c is preferred over curl; "none" when neither is on PATH.
    const EngineNote& pick = aria2c ? kAria2cNote : curl ? kCurlNote : kNoneNote;
    return {{"aria2c", aria2c}, {"curl", curl}, {"note", pick.note}, {"recommended", pick.recommended}};
}

// -x16 -s16 -k1M: up to 16 connections, in pieces of at least 1 MiB. --no-conf ignores any user
// aria2c configuration. --allow-overwrite with --auto-file-renaming=false keeps the output at the
// chosen name, which is the path the panel measures.
std::vector<std::string> common_aria2c_options() {
    // --disk-cache=0: aria2c would otherwise hold up to 16 MiB before writing, and progress
    // is read from the bytes on disk. A metalink or torrent among the files is saved as it is:
    // following it would fetch what it names, open ports and seed without end.
    return {"-x16",           "-s16",           "-k1M",        "--file-allocation=none", "--max-tries=10",
            "--retry-wait=3", "--connect-timeout=15", "--no-conf", "--allow-overwrite=true",
            "--auto-file-renaming=false", "--disk-cache=0", "--follow-metalink=false", "--follow-torrent=false"};
}

std::variant<platform::Child, std::string> start_engine(const std::string& program,
                                                        const std::vector<std::string>& args) {
    platform::SpawnOptions options;
    // The engine heads its own process tree, so cancel_download can stop the whole group at once.
    options.own_process_tree = true;
    // Under the curl script, curl would write on after its sh had gone.
    options.end_tree_at_exit = true;
    return platform::spawn(program, args, options);
}

// Peels the last part off on each pass, using folder_of's result, which ends in the separator.
// "a/b/c" gives "c" with "a/b" left, then "b" with "a" left, then "a", so the result is {a, b, c}.
std::vector<std::string_view> name_components(std::string_view name) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::string_view folder = platform::folder_of(name);
        parts.insert(parts.begin(), name.substr(folder.size()));
        if (folder.empty()) return parts;
        name = folder.substr(0, folder.size() - 1);
    }
}

// Records the identities of the panel files in the data directory and of the working files in dir.
// A file that does not exist is not recorded.
std::variant<TargetGuard, std::string> TargetGuard::examine(const DownloadState& slot, const std::string& dir) {
    TargetGuard guard;
    guard.dir_ = dir;
    auto add_own = [&](const std::string& path) {
        const auto own = platform::examine_path(path, platform::LastLink::Follow);
        if (own.found == platform::Found::Entry) guard.own_files_.push_back(own.identity);
    };
    // When no data directory is set, only the folder's working files are guarded.
    if (slot.data_dir) {
        // An empty data directory means the working directory, examined as ".".
        const auto data_dir = platform::examine_path(slot.data_dir->empty() ? "." : *slot.data_dir,
                                                     platform::LastLink::Follow);
        // The whole start is refused rather than run with the panel files unguarded.
        if (data_dir.found != platform::Found::Entry) return kDataDirUnexaminableText;
        guard.data_dir_ = data_dir.identity;
        for (std::string_view name : kPanelFileNames) add_own(platform::join_path(*slot.data_dir, name));
    }
    if (platform::examine_path(dir.empty() ? "." : dir, platform::LastLink::Follow).found != platform::Found::Entry)
        return kUnexaminablePrefix + dir;
    for (std::string_view name : kWorkingFileNames) add_own(platform::join_path(dir, name));
    return guard;
}

// Walks the folders from dir_ toward the target, then judges the target itself.
TargetGuard::Verdict TargetGuard::verdict(std::string_view name) const {
    auto is_own = [&](const platform::FoundEntry& entry) {
        return entry.found == platform::Found::Entry &&
               std::find(own_files_.begin(), own_files_.end(), entry.identity) != own_files_.end();
    };
    auto panel_file_name = [](std::string_view part) {
        return std::any_of(kPanelFileNames.begin(), kPanelFileNames.end(),
                           [&](std::string_view own) { return platform::same_file_name(part, own); });
    };
    // Each folder on the way that is the data directory, however reached, must not get one of
    // its own names.
    std::string path = dir_;
    for (std::string_view part : name_components(name)) {
        const auto folder = platform::examine_path(path.empty() ? "." : path, platform::LastLink::Follow);
        // A missing folder will be made by this start, so nothing beneath it can already be a
        // panel file.
        if (folder.found == platform::Found::Missing) return Verdict::Clear;  // made by this start
        if (folder.found != platform::Found::Entry) return Verdict::Unexaminable;
        // Catches a panel name inside the data directory even when dir reaches it by another
        // route, since folders are compared by identity. Names are compared with same_file_name.
        if (data_dir_ && folder.identity == *data_dir_ && panel_file_name(part)) return Verdict::PanelFile;
        path = platform::join_path(path, part);
    }
    // LastLink::Keep: a link as the last component is seen as a link, not as its target.
    const auto target = platform::examine_path(path, platform::LastLink::Keep);
    switch (target.found) {
        case platform::Found::Missing: return Verdict::Clear;
        case platform::Found::Unexaminable: return Verdict::Unexaminable;
        case platform::Found::Link:
            // A link leading to a panel file counts as PanelFile. Any other link is refused
            // because the engine would write through it.
            return is_own(platform::examine_path(path, platform::LastLink::Follow)) ? Verdict::PanelFile : Verdict::Link;
        // Matching by identity also catches a hard link or another spelling of a panel file.
        case platform::Found::Entry: return is_own(target) ? Verdict::PanelFile : Verdict::Clear;
    }
    return Verdict::Unexaminable;
}

// The caller holds the slot's lock. started is wall-clock time for the status reply; last_sample
// is steady time for the speed.
void install_job(DownloadState& slot, platform::Child child, DownloadJob job) {
    job.started = platform::unix_seconds();
    job.last_sample = std::chrono::steady_clock::now();
    slot.child.reset();
    slot.child = std::move(child);
    slot.job = std::move(job);
}

std::string file_name_from_url(const std::string& url) {
    std::string_view rest(url);
    rest = rest.substr(0, rest.find('?'));
    std::size_t slash = rest.rfind('/');
    std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    bool forbidden = false;
    for (char c : name) forbidden = forbidden || is_windows_forbidden(static_cast<unsigned char>(c));
    if (forbidden || !safe_relative_name(name)) return kFallbackFileName;
    return std::string(name);
}

// A later Content-Length replaces an earlier one, so after -L redirects the last response's length
// stands. A value that does not parse leaves the previous one in place.
std::uint64_t content_length_from_headers(std::string_view output) {
    const std::string text = decode_utf8_lossy(output);
    const std::string_view prefix = kContentLengthPrefix;
    std::uint64_t size = 0;
    std::string_view rest = text;
    while (auto line = next_line(rest)) {
        auto value = header_line_value(trim_unicode_space(*line), prefix);
        if (!value) continue;
        if (auto parsed = parse_u64(*value)) size = *parsed;
    }
    return size;
}

// -I sends a HEAD request, -L follows redirects, -s silences progress and -g turns off URL
// globbing. The result is 0 when curl did not start or its output was capped.
std::uint64_t probe_content_length(const std::string& url) {
    auto result = platform::run_to_end("curl", {"-g", "-sIL", "--max-time", kProbeMaxTime, platform::url_argument(url)},
                                       kProbeBackstop);
    return result.started && !result.output_capped ? content_length_from_headers(result.out) : 0;
}

// Everything runs under one lock of the slot, so two starts cannot both pass the busy check.
DownloadOutcome start_download(const Shared<DownloadState>& downloads, const std::string& url,
                               const std::string& dir) {
    auto slot = downloads.lock();
    if (has_running_job(*slot)) return {false, kDownloadBusyText};
    if (!url.starts_with("http://") && !url.starts_with("https://")) return {false, kSchemeText};
    // The folder is made first because TargetGuard::examine requires it to exist.
    if (!make_directories(dir)) return {false, kNoDirPrefix + dir};

    DownloadJob job;
    job.url = url;
    job.filename = file_name_from_url(url);
    job.path = platform::join_path(dir, job.filename);
    auto guard = TargetGuard::examine(*slot, dir);
    if (auto* refused = std::get_if<std::string>(&guard)) return {false, std::move(*refused)};
    switch (std::get<TargetGuard>(guard).verdict(job.filename)) {
        case TargetGuard::Verdict::Clear: break;
        case TargetGuard::Verdict::PanelFile: return {false, kPanelFilePrefix + job.path};
        case TargetGuard::Verdict::Link: return {false, kLinkTargetPrefix + job.path};
        case TargetGuard::Verdict::Unexaminable: return {false, kUnexaminablePrefix + job.path};
    }
    // Refuses a path that the running program itself has loaded.
    if (platform::loaded_by_program(job.path)) return {false, kProgramCodePrefix + job.path};

    const std::string url_text = platform::url_argument(url);
    std::vector<std::string> args;
    if (engine_available("aria2c")) {
        job.engine = "aria2c";
        args = common_aria2c_options();
        // aria2c takes the folder and the name separately; curl gets the joined path.
        args.insert(args.end(), {"-d", dir, "-o", job.filename, url_text});
    } else if (engine_available("curl")) {
        job.engine = "curl";
        // -g: brackets and braces in an outside URL must not expand into more transfers.
        args = {"-g", "-L", "--fail", "--retry", "3", "-C", "-", "-o", job.path, url_text};
    } else {
        return {false, std::string(platform::no_engine_text())};
    }

    // 0 when unknown; check_exit raises it to the bytes on disk at the end.
    job.total = probe_content_length(url);
    // The first speed sample measures from the probed size, so a resumed download shows no false burst.
    job.last_bytes = job.total;

    auto started = start_engine(job.engine, args);
    if (auto* error = std::get_if<std::string>(&started)) return {false, kStartFailedPrefix + *error};
    // Built here because job is moved into the slot on the next line.
    std::string message = "已启动（引擎 " + job.engine + "），保存到 " + job.path;
    install_job(*slot, std::move(std::get<platform::Child>(started)), std::move(job));
    return {true, message};
}

std::uint64_t stored_bytes_or_zero(const std::string& path) {
    auto extent = platform::file_extent(path);
    return extent ? extent->stored : 0;
}

// A single-file job measures its path. A repository job treats path as a folder and sums its
// files.
std::uint64_t job_bytes_on_disk(const DownloadJob& job) {
    if (job.files.empty()) return stored_bytes_or_zero(job.path);
    std::uint64_t sum = 0;
    for (const auto& file : job.files) sum += stored_bytes_or_zero(platform::join_path(job.path, file.name));
    return sum;
}

// Called both by the watcher and by each status request.
void refresh_download(const Shared<DownloadState>& downloads) {
    auto slot = downloads.lock();
    if (!has_running_job(*slot)) return;
    DownloadJob& job = *slot->job;
    auto now = std::chrono::steady_clock::now();
    // Keeps elapsed at 0 if the clock reads no later than the last sample.
    double elapsed = now > job.last_sample ? std::chrono::duration<double>(now - job.last_sample).count() : 0.0;
    take_speed_sample(job, job_bytes_on_disk(job), elapsed);
    if (slot->child) check_exit(*slot);
}

// refresh_download releases its lock on return, so the lock taken next does not nest inside it.
Json download_status(const Shared<DownloadState>& downloads) {
    refresh_download(downloads);
    auto slot = downloads.lock();
    if (!slot->job) return {{"active", false}};
    const DownloadJob& job = *slot->job;
    std::uint64_t size = job_bytes_on_disk(job);
    // A total of 1000 MB, 400 MB on disk and a speed of 10 MB/s give 60 s. The ETA is 0 when the
    // total or the speed is unknown.
    std::uint64_t eta = size < job.total && job.speed > 0 ? (job.total - size) / job.speed : 0;
    return {{"active", true},
            {"engine", job.engine},
            {"error", job.error},
            {"eta_h", eta_text(eta)},
            {"eta_s", eta},
            {"filename", job.filename},
            {"path", job.path},
            {"pct", progress_percent(size, job.total)},
            {"size", size},
            {"size_h", human_size(size)},
            {"speed", job.speed},
            {"speed_h", human_size(job.speed) + "/s"},
            {"started", job.started},
            {"state", job_state_text(job.state)},
            {"total", job.total},
            {"total_h", human_size(job.total)}};
}

// Answers ok even when nothing runs.
DownloadOutcome cancel_download(const Shared<DownloadState>& downloads) {
    auto slot = downloads.lock();
    // The whole group: under the curl script, ending sh alone leaves its curl downloading.
    if (slot->child) {
        // Asks the tree to stop and forces only what remains after kCancelGrace.
        platform::stop_tree_gently(std::move(*slot->child), kCancelGrace);
        slot->child.reset();
    }
    // Only a running job becomes Canceled; a finished job keeps its state and error.
    if (has_running_job(*slot)) {
        slot->job->state = JobState::Canceled;
        slot->job->speed = 0;
    }
    return {true, kCanceledText};
}

// Never returns. It holds its own handle to the shared slot.
void download_watch_loop(Shared<DownloadState> downloads) {
    for (;;) {
        std::this_thread::sleep_for(kWatchInterval);
        refresh_download(downloads);
    }
}

}  // namespace qvk
