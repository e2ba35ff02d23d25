#pragma once
// Files and folders.
//
// Paths are UTF-8 texts (std::string) everywhere in the panel; the layer turns them into what
// the system takes (Linux: the bytes as they are; Windows: UTF-16 for the wide calls). The
// panel never makes a std::filesystem::path to reach the file system, since on Windows that
// would read a narrow text in the ANSI code page instead of UTF-8.
//
//  - read_whole_file follows symbolic links and tells a path where nothing is (no such file, a
//    dangling link, a folder on the way that is a file) from one that exists but cannot be
//    opened or read (no permission, an I/O error). It reads regular files only: anything else
//    (a folder, a FIFO, a device) is unreadable, and the open never waits for a writer.
//  - replace_file never writes through what is at the path: it writes a new file beside it
//    (exclusive create, not following links) and renames that over the path, so a symbolic
//    link planted there is replaced, never followed, and a reader sees the old bytes or the
//    new ones, never a part. On failure the path is left as it was and nothing stays behind.
//  - file_extent follows symbolic links.
//
// Errors are texts in the form of os_error_text.
#include <cstdint>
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

FileContents read_whole_file(const std::string& path);

enum class FileMode {
    Default,    // Linux: 0666 less the umask; Windows: the folder's inherited rights
    OwnerOnly,  // Linux: exactly 0600; Windows: only the current user has access
};

// nullopt once the bytes are in place under path; the error otherwise.
std::optional<std::string> replace_file(const std::string& path, std::string_view bytes,
                                        FileMode mode = FileMode::Default);

struct FileExtent {
    std::uint64_t length = 0;  // the length the file system reports
    // The bytes of it that are stored on disk: the length, less what is not yet allocated
    // (holes of a sparse file, space a downloader has not written yet).
    std::uint64_t stored = 0;
};

// nullopt when nothing can be examined at the path.
std::optional<FileExtent> file_extent(const std::string& path);

bool is_directory(const std::string& path);

// Creates the folder and every missing folder above it; true when path is a folder afterwards
// (also when it was one already).
bool create_directories(const std::string& path);

// The working directory; nullopt when the system cannot tell it. Linux: its bytes as they are,
// which need not be valid UTF-8.
std::optional<std::string> current_directory();

}  // namespace qvk::platform
