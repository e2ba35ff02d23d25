#pragma once
// What the single-file and the repository start share; seen only inside the download module
// (and by its tests).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "panel/download.h"
#include "panel/json.h"
#include "platform/process.h"

namespace qvk {

inline constexpr const char* kDownloadBusyText = "已有下载在进行，先等它完成或取消";
inline constexpr const char* kNoDirPrefix = "无法创建目录：";

// Whether the slot holds a job that has not ended yet.
bool has_running_job(const DownloadState& slot);
// Creates dir and its parents; true when it stands as a directory afterwards ("" always does).
bool make_directories(const std::string& dir);

// The aria2c arguments every aria2c start passes first.
std::vector<std::string> common_aria2c_options();
// Starts an engine as the leader of its own process group, output on /dev/null.
std::variant<platform::Child, std::string> start_engine(const std::string& program,
                                                        const std::vector<std::string>& args);
// Whether writing path would replace one of the data directory's own files (users.json,
// token.txt, 初始口令.txt), its folder taken with "." ".." and links resolved and names compared
// as the system compares them; a link or another name at path itself counts too. A folder not
// made yet is none of the data directory's.
bool replaces_panel_file(const DownloadState& slot, const std::string& path);
// Puts a started job into the slot; a process still held there is released, not ended.
void install_job(DownloadState& slot, platform::Child child, DownloadJob job);

// Size in bytes that `curl -sIL` reports for url (the last Content-Length), 0 when none.
std::uint64_t probe_content_length(const std::string& url);
// The last clean Content-Length value in curl's header output, 0 when none.
std::uint64_t content_length_from_headers(std::string_view output);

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
