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
//  - create_new_file writes its file beside the path in the same way, then moves it there
//    only while nothing is at the path (a dangling link counts as something), in one step of
//    the system (Linux: renameat2 RENAME_NOREPLACE, else link; Windows: MoveFileExW without
//    MOVEFILE_REPLACE_EXISTING): a file that another process put there is never replaced, and
//    a reader never sees a part. Whatever the outcome, its temporary file does not stay.
//  - The temporary files of both are named "." + the file name + ".tmp-" + a decimal number;
//    remove_leftover_temp_files removes those that a killed process left beside a path.
//  - file_extent follows symbolic links.
//
// Errors are texts in the form of os_error_text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qvk::platform {

enum class FileStatus { Read, Missing, Unreadable };

struct FileContents {
    FileStatus status = FileStatus::Missing;
    std::string bytes;  // when Read
    std::string error;  // when Unreadable
};

[[nodiscard]] FileContents read_whole_file(const std::string& path);

enum class FileMode {
    Default,    // Linux: 0666 less the umask; Windows: the folder's inherited rights
    OwnerOnly,  // Linux: exactly 0600; Windows: only the current user has access
};

// nullopt once the bytes are in place under path; the error otherwise.
[[nodiscard]] std::optional<std::string> replace_file(const std::string& path, std::string_view bytes,
                                                      FileMode mode = FileMode::Default);

enum class NewFile { Created, Exists, Failed };

struct NewFileOutcome {
    NewFile result = NewFile::Failed;
    std::string error;  // when Failed
};

[[nodiscard]] NewFileOutcome create_new_file(const std::string& path, std::string_view bytes,
                                             FileMode mode = FileMode::Default);

// Removes the temporary files of replace_file and create_new_file for path that are still beside
// it: regular files only (Linux: only those of the current user), never what they are named
// after. Best effort: what cannot be removed stays, silently. Only for a path that no other
// process writes at the same time (hold the folder's lock).
void remove_leftover_temp_files(const std::string& path);

// Another holder kept the lock for the whole wait.
struct FolderBusy {};

// Holds a folder's lock (see lock_folder) until it is destroyed; its file goes with it.
class FolderLock {
public:
    FolderLock(FolderLock&& other) noexcept
        : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}
    FolderLock& operator=(FolderLock&&) = delete;
    FolderLock(const FolderLock&) = delete;
    ~FolderLock() { release(); }

private:
    friend std::variant<FolderLock, FolderBusy, std::string> lock_folder(const std::string&, std::string_view,
                                                                         std::chrono::milliseconds);
    static constexpr std::uintptr_t kNoHandle = ~std::uintptr_t{0};
    FolderLock(std::uintptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void release();
    std::uintptr_t handle_ = kNoHandle;
    std::string path_;
};

// Waits at most `wait` until the caller holds the folder's lock, which one holder at a time
// holds: other processes and other threads wait (one thread must not take it twice). The lock
// is the file lock_name in the folder, which only the current user can open (Linux: mode 0600
// and flock; Windows: an access list of the current user alone and LockFileEx), so a local
// account that may only read the folder cannot hold it. The system lets it go when the
// holder's process ends, a killed one's too; the file is removed when the lock is let go
// (Windows: when its last handle closes). The error when the file cannot be opened or made.
[[nodiscard]] std::variant<FolderLock, FolderBusy, std::string> lock_folder(const std::string& folder,
                                                                            std::string_view lock_name,
                                                                            std::chrono::milliseconds wait);

// What a file or folder is, whichever path reaches it (another spelling, a link, a bind mount,
// a hard link, a share, a Windows short name). Linux: the device and inode numbers; Windows: the
// volume serial number and the file index.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

enum class Found { Entry, Link, Missing, Unexaminable };

struct FoundEntry {
    Found found = Found::Missing;
    FileIdentity identity;  // when Entry
};

enum class LastLink {
    Follow,  // a link at the last component counts as what it names (never Link)
    Keep,    // a symbolic link there (Windows: any reparse point) is Link, not followed
};

// What is at path: Missing when nothing is there (a dangling link followed, "" or a file on
// the way included), Unexaminable when the system cannot tell (no permission, an I/O error).
[[nodiscard]] FoundEntry examine_path(const std::string& path, LastLink last_link);

struct FileExtent {
    std::uint64_t length = 0;  // the length the file system reports
    // The bytes of it that are stored on disk: the length, less what is not yet allocated
    // (holes of a sparse file, space a downloader has not written yet).
    std::uint64_t stored = 0;
};

// nullopt when nothing can be examined at the path.
[[nodiscard]] std::optional<FileExtent> file_extent(const std::string& path);

bool is_directory(const std::string& path);

// The absolute form of what exists at path, with ".", ".." and every symbolic link resolved
// (Linux: realpath; Windows: the final path of the opened file or folder, links, junctions and
// short names resolved). Both sides of a comparison must come from here. nullopt when nothing
// can be examined at path, "" included.
[[nodiscard]] std::optional<std::string> resolved_path(const std::string& path);

// Creates the folder and every missing folder above it; nullopt when path is a folder afterwards
// (also when it was one already), else the error text.
[[nodiscard]] std::optional<std::string> create_directories(const std::string& path);

// The working directory; nullopt when the system cannot tell it. Linux: its bytes as they are,
// which need not be valid UTF-8.
[[nodiscard]] std::optional<std::string> current_directory();

}  // namespace qvk::platform
