// Repositories of the model hub: the listing through the mirror's model API and the
// download of chosen files (aria2c on a list file, else a curl script run by sh).
#include <algorithm>
#include <array>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "panel/download.h"
#include "panel/download_internal.h"
#include "panel/turns.h"
#include "platform/file.h"
#include "text/text.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/program_code.h"
#include "platform/url_argument.h"

namespace qvk {
namespace {

constexpr const char* kListingMaxTime = "25";  // curl's own limit, seconds
// curl's --max-time bounds the listing; this only guards against a curl that hangs anyway.
constexpr auto kListingBackstop = std::chrono::seconds(60);
// Each listing holds the mirror's whole answer while it reads it.
constexpr std::size_t kListingsAtOnce = 2;
// Listings beyond these are turned away at once: each waiting one holds a connection thread.
constexpr std::size_t kMaxWaitingListings = 8;
constexpr auto kListingTurnWait = std::chrono::seconds(5);
constexpr std::size_t kMaxListedSiblings = 100000;
constexpr std::size_t kMaxRepoPartChars = 96;  // owner and name each
constexpr const char* kTooManyFilesText = "仓库文件过多（超过 100000 个），无法列出";
constexpr std::array<std::string_view, 4> kPathMarkers = {"/tree/", "/blob/", "/resolve/", "/raw/"};
constexpr std::string_view kDirForbidden = "&|<>^%'\"\r\n";

constexpr const char* kRepoFormatText = "仓库名格式应为 用户名/仓库名，例如 Qwen/Qwen3-8B-GGUF";
constexpr const char* kNotJsonText = "仓库不存在或返回不是 JSON";
constexpr const char* kNoFileSelectedText = "没有选中任何文件";
constexpr const char* kListWriteText = "无法写入下载列表文件";
constexpr const char* kEngineFailedPrefix = "启动下载引擎失败：";

bool has_quote_or_line_break(std::string_view text) { return text.find_first_of("'\"\r\n") != std::string_view::npos; }

// The parts between any of the separators, empty ones included.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t end = text.find_first_of(separators);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

std::string_view trim_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::string trim_space(std::string_view text) {
    std::string valid = decode_utf8_lossy(text);
    return std::string(trim_unicode_space(valid));
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// What the hub allows in an owner or a repository name.
bool hub_name_part(std::string_view part) {
    return !part.empty() && part.size() <= kMaxRepoPartChars && std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// The owner/name that the user's text names, or nothing when it names none. A control character
// left after trimming would reach the engines: a TAB splits aria2c's list line, a NUL shifts
// curl's url/output pairs. The name goes into every file's URL of a listing, so only what the
// hub itself allows passes (curl would also cut a "#" and all after it from the request).
std::optional<std::string> plain_repo(std::string_view text) {
    if (has_control_character(trim_space(text))) return std::nullopt;
    std::string repo = normalise_repo(text);
    const std::size_t slash = repo.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string_view name = repo;
    if (!hub_name_part(name.substr(0, slash)) || !hub_name_part(name.substr(slash + 1))) return std::nullopt;
    return repo;
}

Json listing_error(const std::string& message) { return {{"error", message}, {"ok", false}}; }

// aria2c trims blanks around an "out=" value, so " .." would climb out of the folder. An empty
// component ("a//b", "users.json/") names the folder before it, which the engines cannot write.
bool safe_component(std::string_view part) {
    return !part.empty() && trim_unicode_space(part).size() == part.size() && part != "." && part != ".." &&
           platform::plain_name_component(part);
}

// The panel's own files in the download folder (.qvk-download*) begin with a dot, as do the
// names the listing hides.
bool has_hidden_component(std::string_view name) {
    auto parts = split_at(name, "/\\");
    return std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return part.starts_with('.'); });
}

// Whether the system takes the two names for one file (Windows: Model.gguf and MODEL.GGUF).
bool same_file(std::string_view a, std::string_view b) {
    const auto parts_a = name_components(a);
    const auto parts_b = name_components(b);
    return parts_a.size() == parts_b.size() &&
           std::equal(parts_a.begin(), parts_a.end(), parts_b.begin(), platform::same_file_name);
}

// A second entry for one file would write it twice and have its size checked twice.
void drop_second_names_of_one_file(std::vector<SelectedFile>& files) {
    std::vector<SelectedFile> kept;
    for (auto& file : files) {
        auto same = [&](const SelectedFile& earlier) { return same_file(earlier.name, file.name); };
        if (std::none_of(kept.begin(), kept.end(), same)) kept.push_back(std::move(file));
    }
    files = std::move(kept);
}

bool stays_inside_folder(std::string_view name) {
    const std::filesystem::path normal = std::filesystem::path(name).lexically_normal();
    return normal.is_relative() && !normal.empty() && normal != "." && *normal.begin() != "..";
}

// sh would read a script path that begins with "-" as options.
std::string script_argument(const std::string& path) { return path.starts_with("-") ? "./" + path : path; }

// curl does not create folders, so a file in a folder could never arrive without them.
void make_parent_folders(const std::string& dir, const std::vector<DownloadFile>& files) {
    for (const auto& file : files) {
        (void)make_directories(std::string(platform::folder_of(platform::join_path(dir, file.name))));
    }
}

struct RepoRequest {
    std::string repo;  // owner/name
    std::vector<SelectedFile> files;
};

// The refusals that need no slot: no safe file chosen, no repository named, a directory that
// is unfit or cannot be made.
std::variant<RepoRequest, std::string> checked_request(const std::string& repo_text,
                                                       const std::vector<SelectedFile>& selected,
                                                       const std::string& dir) {
    RepoRequest request;
    std::copy_if(selected.begin(), selected.end(), std::back_inserter(request.files),
                 [](const SelectedFile& f) { return safe_relative_name(f.name) && !has_hidden_component(f.name); });
    if (request.files.empty()) return kNoFileSelectedText;
    drop_second_names_of_one_file(request.files);

    if (has_quote_or_line_break(trim_space(repo_text))) return kRepoFormatText;
    // Cleaned as the listing cleans it, so a hub URL that lists also downloads.
    auto named = plain_repo(repo_text);
    if (!named) return kRepoFormatText;
    request.repo = std::move(*named);

    if (dir.find_first_of(kDirForbidden) != std::string::npos || !make_directories(dir)) return kNoDirPrefix + dir;
    return request;
}

DownloadJob repo_job(const RepoRequest& request, const std::string& dir) {
    DownloadJob job;
    for (const auto& file : request.files) {
        job.files.push_back({file.name, resolve_url(request.repo, file.name), file.size});
        job.total += file.size;
    }
    const std::size_t count = job.files.size();
    job.url = "repo:" + request.repo;
    job.filename = count == 1 ? job.files.front().name : std::to_string(count) + " 个文件（" + request.repo + "）";
    job.path = dir;
    return job;
}

// aria2c's input file: each URL with the name it is saved under.
std::string list_text(const std::vector<DownloadFile>& files) {
    std::string list;
    for (const auto& file : files) list += file.url + "\n  out=" + file.name + "\n";
    return list;
}

struct EngineCommand {
    std::string program;
    std::vector<std::string> args;
};

// -g: brackets and braces in a URL must not expand into more transfers.
EngineCommand curl_script(const std::string& dir, const std::vector<DownloadFile>& files) {
    std::string script;
    for (const auto& file : files) {
        script += "curl -g -L -C - --retry 10 -o '" + platform::join_path(dir, file.name) + "' '" + file.url + "'\n";
    }
    const std::string script_path = platform::join_path(dir, kScriptFileName);
    // Not refused, unlike curl's config file: the list file went into this folder a moment
    // ago, so this write all but never fails, and without a script sh ends the job in error.
    (void)platform::replace_file(script_path, script);
    return {"sh", {script_argument(script_path)}};
}

// A double-quoted value in a curl config file, where a backslash starts an escape.
std::string curl_config_value(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// curl itself reads the url/output pairs, so no command interpreter parses names from the mirror.
std::optional<EngineCommand> curl_config(const std::string& dir, const std::vector<DownloadFile>& files) {
    std::string config;
    for (const auto& file : files) {
        config += "url = " + curl_config_value(file.url) + "\n";
        config += "output = " + curl_config_value(platform::join_path(dir, file.name)) + "\n";
    }
    const std::string config_path = platform::join_path(dir, kCurlConfigFileName);
    if (auto error = platform::replace_file(config_path, config)) return std::nullopt;
    return EngineCommand{"curl", {"-g", "-L", "-C", "-", "--retry", "10", "-K", config_path}};
}

// Without sh the script cannot run, so curl then takes its transfers from a config file.
std::optional<EngineCommand> curl_fallback(const std::string& dir, const std::vector<DownloadFile>& files) {
    if (platform::runs_shell_scripts()) return curl_script(dir, files);
    return curl_config(dir, files);
}

// aria2c on the list file, else curl; sets the job's engine. nullopt when curl's file cannot be written.
std::optional<EngineCommand> engine_command(DownloadJob& job, const std::string& dir, const std::string& list_path) {
    if (engine_available("aria2c")) {
        job.engine = "aria2c";
        std::vector<std::string> args = common_aria2c_options();
        args.insert(args.end(), {"--continue=true", "-i", list_path, "-d", dir});
        return EngineCommand{job.engine, std::move(args)};
    }
    job.engine = "curl";
    return curl_fallback(dir, job.files);
}

}  // namespace

std::string resolve_url(std::string_view repo, std::string_view name) {
    return "https://" + mirror_host() + "/" + std::string(repo) + "/resolve/main/" + std::string(name);
}

std::string normalise_repo(std::string_view input) {
    std::string trimmed = trim_space(input);
    std::string_view text = trimmed;
    for (std::string_view scheme : {"https://", "http://"}) {
        if (text.starts_with(scheme)) {
            text.remove_prefix(scheme.size());
            break;
        }
    }

    const std::string hub = kHubHost;
    const std::string hosts[] = {mirror_host() + "/", "www." + hub + "/", hub + "/", std::string(kHubShortHost) + "/"};
    for (const std::string& host : hosts) {
        if (text.starts_with(host)) {
            text.remove_prefix(host.size());
            break;
        }
    }
    for (std::string_view marker : kPathMarkers) {
        if (std::size_t at = text.find(marker); at != std::string_view::npos) {
            text = text.substr(0, at);
            break;
        }
    }
    text = trim_slashes(text);

    std::string repo;
    int kept = 0;
    for (std::string_view part : split_at(text, "/")) {
        if (part.empty() || kept == 2) continue;
        if (kept++ > 0) repo.push_back('/');
        repo.append(part);
    }
    return repo;
}

void sort_repo_files(std::vector<Json>& items) {
    std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
        return a.at("size").get<std::uint64_t>() > b.at("size").get<std::uint64_t>();
    });
}

Json repo_listing_from_reply(const std::string& repo, std::string_view reply) {
    std::string decoded;
    std::string_view text = reply;
    if (!is_valid_utf8(reply)) text = decoded = decode_utf8_lossy(reply);
    ModelInfo info = read_model_info(text, kMaxListedSiblings);
    if (info.reading == ModelInfo::Reading::TooManySiblings) return listing_error(kTooManyFilesText);
    if (info.reading == ModelInfo::Reading::NotJson) return listing_error(kNotJsonText);
    if (info.error) return listing_error("仓库 " + repo + " 不存在或无权访问（" + *info.error + "）");
    if (!info.is_object || !info.has_siblings) {
        return listing_error("仓库 " + repo + " 返回的数据里没有文件列表");
    }

    std::vector<Json> items;
    for (ListedFile& file : info.files) {
        if (file.name.starts_with(".")) continue;
        std::string url = resolve_url(repo, file.name);
        items.push_back({{"name", std::move(file.name)}, {"size", file.size}, {"url", std::move(url)}});
    }
    if (items.empty()) return listing_error("仓库 " + repo + " 确实没有任何文件");
    sort_repo_files(items);
    return {{"count", items.size()}, {"files", std::move(items)}, {"ok", true}, {"repo", repo}};
}

Json list_repo_files(const std::string& text) {
    auto named = plain_repo(text);
    if (!named) return listing_error(kRepoFormatText);
    const std::string& repo = *named;
    static TurnGate& listings = *new TurnGate(kListingsAtOnce);  // never destroyed: detached threads may hold it
    const auto turn =
        listings.try_wait_for_turn(kMaxWaitingListings, std::chrono::steady_clock::now() + kListingTurnWait);
    if (!turn) return listing_error(kListingsBusyText);
    std::string url = "https://" + mirror_host() + "/api/models/" + repo + "?blobs=true";
    auto result = platform::run_to_end("curl", {"-g", "-sL", "--max-time", kListingMaxTime, platform::url_argument(url)},
                                       kListingBackstop);
    if (result.output_capped) return listing_error(kNotJsonText);
    if (!result.started || result.out.empty()) return listing_error(std::string("连不上 ") + kMirrorName + "（检查网络）");
    return repo_listing_from_reply(repo, result.out);
}

bool safe_relative_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (name.size() >= 2 && ascii_letter(name[0]) && name[1] == ':') return false;
    // A TAB would add a URI to the list line, a NUL cut the list short.
    if (!is_valid_utf8(name) || has_quote_or_line_break(name) || has_control_character(name)) return false;
    auto parts = split_at(name, "/\\");
    return std::all_of(parts.begin(), parts.end(), safe_component) && stays_inside_folder(name);
}

DownloadOutcome start_repo_download(const Shared<DownloadState>& downloads, const std::string& repo_text,
                                    const std::vector<SelectedFile>& selected, const std::string& dir) {
    auto checked = checked_request(repo_text, selected, dir);
    if (auto* refused = std::get_if<std::string>(&checked)) return {false, std::move(*refused)};
    auto& request = std::get<RepoRequest>(checked);

    auto slot = downloads.lock();
    if (has_running_job(*slot)) return {false, kDownloadBusyText};
    std::erase_if(request.files,
                  [&](const SelectedFile& f) { return platform::loaded_by_program(platform::join_path(dir, f.name)); });

    // The working files are examined once written as well: a name such as QVK-DO~1.TXT on
    // Windows comes to name the list file only once the list stands. Each round that leaves a
    // name out writes them anew, until a round leaves none out.
    DownloadJob job;
    std::optional<EngineCommand> command;
    const std::string list_path = platform::join_path(dir, kListFileName);
    for (;;) {
        auto guard = TargetGuard::examine(*slot, dir);
        if (auto* refused = std::get_if<std::string>(&guard)) return {false, std::move(*refused)};
        const std::size_t before = request.files.size();
        std::erase_if(request.files, [&](const SelectedFile& f) {
            return std::get<TargetGuard>(guard).verdict(f.name) != TargetGuard::Verdict::Clear;
        });
        if (request.files.empty()) return {false, kNoFileSelectedText};
        if (command && request.files.size() == before) break;
        job = repo_job(request, dir);
        if (auto error = platform::replace_file(list_path, list_text(job.files))) return {false, kListWriteText};
        command = engine_command(job, dir, list_path);
        if (!command) return {false, kListWriteText};
    }
    make_parent_folders(dir, job.files);

    auto started = start_engine(command->program, command->args);
    if (auto* error = std::get_if<std::string>(&started)) return {false, kEngineFailedPrefix + *error};
    std::string message = "开始下载：" + std::to_string(job.files.size()) + "（引擎 " + job.engine + "）";
    install_job(*slot, std::move(std::get<platform::Child>(started)), std::move(job));
    return {true, message};
}

}  // namespace qvk
