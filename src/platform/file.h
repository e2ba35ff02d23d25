#pragma once
// Whole files.
//  - read_whole_file follows symbolic links and tells a path where nothing is (no such file, a
//    dangling link, a folder on the way that is a file) from one that exists but cannot be
//    opened or read (no permission, a folder, an I/O error).
//  - replace_file never writes through what is at the path: it writes a new file beside it
//    (exclusive create, not following links) and renames that over the path, so a symbolic
//    link planted there is replaced, never followed, and a reader sees the old bytes or the
//    new ones, never a part. On failure the path is left as it was and nothing stays behind.
//
// Errors are texts in the form "<system message> (os error <errno>)".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvk::platform {

enum class FileStatus { Read, Missing, Unreadable };

struct FileContents {
    FileStatus status = FileStatus::Missing;
    std::string bytes;  // when Read
    std::string error;  // when Unreadable
};

FileContents read_whole_file(const std::filesystem::path& path);

enum class FileMode {
    Default,    // 0666 less the umask
    OwnerOnly,  // exactly 0600
};

// nullopt once the bytes are in place under path; the error otherwise.
std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                        FileMode mode = FileMode::Default);

}  // namespace qvk::platform
