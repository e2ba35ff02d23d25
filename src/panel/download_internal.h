#pragma once
// What the files of the download module share; seen only inside the module (and by its tests).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "panel/json.h"
#include "panel/shared.h"
#include "platform/file.h"
#include "platform/process.h"

namespace qvk {

// Defined in download.h; this header, which download.cpp includes, does not include it back.
struct DownloadJob;
struct DownloadState;

// The mirror of the model hub. QVK_MIRROR_HOST (host or host:port), read at each use, replaces
// the built-in host.
inline constexpr const char* kMirrorHost = "hf-mirror.com";
inline constexpr const char* kMirrorName = "hf-mirror";
inline constexpr const char* kHubHost = "huggingface.co";
inline constexpr const char* kHubShortHost = "hf.co";
std::string mirror_host();

inline constexpr const char* kDownloadBusyText = "已有下载在进行，先等它完成或取消";
inline constexpr const char* kNoDirPrefix = "无法创建目录：";

// Whether the slot holds a job that has not ended yet.
bool has_running_job(const DownloadState& slot);
// Creates dir and its parents; true when it stands as a directory afterwards ("" always does).
bool make_directories(const std::string& dir);

// The aria2c arguments every aria2c start passes first.
std::vector<std::string> common_aria2c_options();
// Whether PATH holds the program; probed anew at every call.
bool engine_available(const std::string& name);
// Starts an engine at the root of a process tree of its own, its output discarded.
std::variant<platform::Child, std::string> start_engine(const std::string& program,
                                                        const std::vector<std::string>& args);
// The working files that a repository start writes into its download folder.
inline constexpr const char* kListFileName = ".qvk-download-list.txt";
inline constexpr const char* kScriptFileName = ".qvk-download.sh";
inline constexpr const char* kCurlConfigFileName = ".qvk-download-curl.txt";

// What a start may write into its download folder. The panel's own files are told by what
// they are (platform::FileIdentity), so no other spelling, link, mount, hard link or short
// name of them passes; made anew whenever those files may have changed.
class TargetGuard {
public:
    enum class Verdict {
        Clear,
        // It would replace users.json, token.txt, the note or the first-start lock of the data
        // directory or one of the folder's working files, or make a folder of one of the data
        // directory's names.
        PanelFile,
        Link,          // its last component is a link, which the engines would write through
        Unexaminable,  // what is on its way cannot be told
    };
    // The guard of dir (made already), or the refusal when the data directory or dir cannot be
    // examined.
    static std::variant<TargetGuard, std::string> examine(const DownloadState& slot, const std::string& dir);
    // What writing the relative name into the folder would do.
    Verdict verdict(std::string_view name) const;

private:
    std::string dir_;
    std::optional<platform::FileIdentity> data_dir_;
    std::vector<platform::FileIdentity> own_files_;
};

// The components of a relative name, as the system separates them.
std::vector<std::string_view> name_components(std::string_view name);

// Puts a started job into the slot; a process still held there is released, not ended.
void install_job(DownloadState& slot, platform::Child child, DownloadJob job);

// The file name of a single-file download: the URL's last path part, "model.gguf" when that
// cannot name a file or is not a safe_relative_name.
std::string file_name_from_url(const std::string& url);

// Whether a file name may go to an engine: it stays inside the download directory (also as
// aria2c reads it, blanks around it trimmed) and inside the script's quotes, holds no control
// character, and each of its components is a plain name to the system (no device on Windows).
bool safe_relative_name(std::string_view name);

// Takes a speed sample of the running job and ends it once its engine has exited.
void refresh_download(const Shared<DownloadState>& downloads);

// Bytes a file really holds: its length, or its allocated bytes when those are fewer (a file
// written in segments is sparse until its holes fill). 0 when it cannot be read.
std::uint64_t stored_bytes_or_zero(const std::string& path);
// The stored bytes of the job's file, or the sum over its files.
std::uint64_t job_bytes_on_disk(const DownloadJob& job);

// Size in bytes that `curl -sIL` reports for url (the last Content-Length), 0 when none.
std::uint64_t probe_content_length(const std::string& url);
// The last clean Content-Length value in curl's header output, 0 when none.
std::uint64_t content_length_from_headers(std::string_view output);

// The repository name in an owner/name text or a hub or mirror URL; no "/" when none is there.
std::string normalise_repo(std::string_view text);
// The mirror's URL of a file of the repository.
std::string resolve_url(std::string_view repo, std::string_view name);
// The listing answer for the mirror's raw reply to the model-information request.
Json repo_listing_from_reply(const std::string& repo, std::string_view reply);

// Largest first; equal sizes keep their order. Items are {"name", "size", "url"} objects.
void sort_repo_files(std::vector<Json>& items);

// What the listing keeps of the mirror's model information.
struct ListedFile {
    std::string name;        // the sibling's "rfilename"
    std::uint64_t size = 0;  // its "size", else its "lfs"."size" (each when a non-negative integer), else 0
};
struct ModelInfo {
    enum class Reading { Read, NotJson, TooManySiblings };
    Reading reading = Reading::Read;
    bool is_object = false;            // the value is a JSON object
    std::optional<std::string> error;  // its "error", when that is a string
    bool has_siblings = false;         // it has "siblings", of whatever kind
    std::vector<ListedFile> files;     // the elements of an array "siblings" that are objects with a
                                       // string "rfilename", in order
};
// Reads text as one JSON value nested at most kMaxJsonDepth levels, as a stream; a member
// named twice counts by its last value. Stops as soon as "siblings" holds more than
// max_siblings values (TooManySiblings).
ModelInfo read_model_info(std::string_view text, std::size_t max_siblings);

}  // namespace qvk
