/*
 * File and folder operations on POSIX calls. Writes go to a new temporary file created beside the
 * target, which is written, fsynced and closed before a rename puts it at the target: replace_file
 * replaces whatever is there, and create_new_file only takes a free path. A failed write unlinks
 * its temporary file, and remove_leftover_temp_files clears matching ones left behind.
 * read_whole_file opens without blocking so it can refuse anything but a regular file, then reads
 * blocking. lock_folder takes an flock on a lock file, polling until a deadline. The remaining
 * functions wrap stat, realpath and std::filesystem.
 */
#include "platform/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/common/file_reads.h"
#include "platform/common/temp_names.h"
#include "platform/linux/errno_text.h"
#include "platform/path.h"

namespace qvk::platform {
namespace {

constexpr mode_t kDefaultMode = 0666;  // the umask takes its share
constexpr mode_t kOwnerOnlyMode = 0600;
// How many fresh temporary names are tried when each one is already taken (EEXIST).
constexpr int kTempNameTries = 4;
constexpr std::uint64_t kBytesPerBlock = 512;  // the unit of st_blocks
constexpr auto kLockPoll = std::chrono::milliseconds(50);

// Owns one descriptor and closes it on destruction; -1 means none, so close() leaves nothing for
// the destructor to close again.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // close() reports what a delayed write-back could not do.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// ENOTDIR counts as missing: some component of the path is not a folder, so nothing can exist
// under it.
bool missing_error(int err) { return err == ENOENT || err == ENOTDIR; }

// A new file that did not exist before; never a link's target.
int create_exclusive(const std::string& temp, FileMode mode) {
    const mode_t bits = mode == FileMode::OwnerOnly ? kOwnerOnlyMode : kDefaultMode;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
    // A umask that takes the owner's own rights must not leave the account files unwritable.
    if (fd >= 0 && mode == FileMode::OwnerOnly) (void)::fchmod(fd, kOwnerOnlyMode);
    return fd;
}

// Loops because write may take fewer bytes than asked: with 10 bytes and a first write of 6, the
// next call gets the last 4. An interrupted write is retried, and a 0-byte write sets EIO so the
// caller still finds a nonzero errno.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The bytes in a new temporary file beside path, flushed and closed; its path, or the errno value.
std::variant<std::string, int> write_temp_beside(const std::string& path, std::string_view bytes, FileMode mode) {
    std::string temp;
    int created = -1;
    // Each try draws a new name and stops on success or on any error but EEXIST; after the last
    // collision errno still holds EEXIST for the caller.
    for (int i = 0; i < kTempNameTries && created < 0; ++i) {
        temp = temp_path_beside(path);
        created = create_exclusive(temp, mode);
        if (created < 0 && errno != EEXIST) break;
    }
    if (created < 0) return errno;

    Descriptor fd(created);
    int err = 0;
    // The first failure is kept: an error from close is recorded only if writing and fsync
    // succeeded, so that close cannot overwrite the real cause. fsync comes before any rename so
    // the contents are on storage before the name points at them.
    if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) err = errno;
    if (!fd.close() && err == 0) err = errno;
    if (err == 0) return temp;
    ::unlink(temp.c_str());
    return err;
}

// Puts temp at path unless something is there; 0, or the errno value (EEXIST when taken).
int move_into_place_if_free(const std::string& temp, const std::string& path) {
    // RENAME_NOREPLACE makes the check and the move one step, failing with EEXIST when path is
    // taken.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL or ENOSYS means the kernel or file system lacks the flag; any other error is final.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link fails on anything at the path just the same.
    if (::link(temp.c_str(), path.c_str()) != 0) return errno;
    ::unlink(temp.c_str());
    return 0;
}

}  // namespace

// Missing for ENOENT or ENOTDIR, Unreadable with error text for every other failure.
FileContents read_whole_file(const std::string& path) {
    // Without O_NONBLOCK the open of a FIFO waits for a writer.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        if (missing_error(err)) return {FileStatus::Missing, {}, {}};
        return {FileStatus::Unreadable, {}, errno_text(err)};
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return {FileStatus::Unreadable, {}, errno_text(errno)};
    // Only regular files are read: a directory reports the text for EISDIR, any other kind (FIFO,
    // device, socket) the text for EINVAL.
    if (!S_ISREG(st.st_mode)) return {FileStatus::Unreadable, {}, errno_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)};
    // Blocking mode comes back once the file is known to be regular, so reads behave normally.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return {FileStatus::Unreadable, {}, errno_text(errno)};
    // read_to_end calls this reader repeatedly; each call yields the byte count (0 at end of file)
    // or error text, and interrupted reads are retried.
    return read_to_end([&](char* buffer, std::size_t size) -> std::variant<std::size_t, std::string> {
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return errno_text(errno);
        }
    });
}

std::optional<std::string> replace_file(const std::string& path, std::string_view bytes, FileMode mode) {
    auto written = write_temp_beside(path, bytes, mode);
    if (const int* err = std::get_if<int>(&written)) return errno_text(*err);
    const std::string& temp = std::get<std::string>(written);
    // rename replaces whatever is at path; if it fails, the temporary file is removed and the
    // error is reported.
    if (::rename(temp.c_str(), path.c_str()) == 0) return std::nullopt;
    const int err = errno;
    ::unlink(temp.c_str());
    return errno_text(err);
}

// Created on success; Exists when the path is already taken, with the temporary file removed and
// no error text; Failed with text otherwise.
NewFileOutcome create_new_file(const std::string& path, std::string_view bytes, FileMode mode) {
    auto written = write_temp_beside(path, bytes, mode);
    if (const int* err = std::get_if<int>(&written)) return {NewFile::Failed, errno_text(*err)};
    const std::string& temp = std::get<std::string>(written);
    const int err = move_into_place_if_free(temp, path);
    if (err == 0) return {NewFile::Created, {}};
    ::unlink(temp.c_str());
    if (err == EEXIST) return {NewFile::Exists, {}};
    return {NewFile::Failed, errno_text(err)};
}

// Looks in the path's folder, or the working directory when the path has no slash, for names that
// is_temp_file_name matches against the path's file name. It removes only regular files, never
// links (AT_SYMLINK_NOFOLLOW), that belong to the effective user. Any failure is skipped without a
// report.
void remove_leftover_temp_files(const std::string& path) {
    const std::string_view name = file_name_of(path);
    const std::string folder(folder_of(path));
    DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
    if (listing == nullptr) return;
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temp_file_name(entry->d_name, name)) continue;
        struct stat st{};
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == me)
            (void)::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
}

void FolderLock::release() {
    // kNoHandle marks a lock already released, so a second call does nothing. When path_ is empty,
    // the unlink names no file and only the descriptor is closed.
    if (handle_ == kNoHandle) return;
    // Removed while still held: a taker that opened this file finds it gone once it gets it,
    // and opens the next one.
    (void)::unlink(path_.c_str());
    ::close(static_cast<int>(std::exchange(handle_, kNoHandle)));
}

// Opens or creates the lock file and tries a non-blocking flock every 50 ms until wait has passed.
// With a wait of 0 the deadline is now, so a held lock gives FolderBusy after one try. Other
// errors give their text.
std::variant<FolderLock, FolderBusy, std::string> lock_folder(const std::string& folder, std::string_view lock_name,
                                                              std::chrono::milliseconds wait) {
    const std::string path = join_path(folder, lock_name);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Read access is enough for flock; O_NOFOLLOW refuses a link placed at the lock path, and
        // a new file gets owner-only rights.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kOwnerOnlyMode);
        if (fd < 0) return errno_text(errno);
        FolderLock lock(static_cast<std::uintptr_t>(fd), path);
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                lock.path_.clear();  // not ours to remove
                return errno_text(errno);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                lock.path_.clear();
                return FolderBusy{};
            }
            std::this_thread::sleep_for(kLockPoll);
        }
        struct stat held{};
        struct stat there{};
        // The lock counts only if the locked file is still the one at path, compared by device and
        // inode.
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
            held.st_ino == there.st_ino)
            return lock;
        lock.path_.clear();  // its last holder removed it; the path names another file or none
    }
}

// Follow uses stat, which resolves links, so only the lstat branch can report Link. An entry is
// identified by its device and inode.
FoundEntry examine_path(const std::string& path, LastLink last_link) {
    struct stat st{};
    const int examined = last_link == LastLink::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (examined != 0) return {missing_error(errno) ? Found::Missing : Found::Unexaminable, {}};
    if (S_ISLNK(st.st_mode)) return {Found::Link, {}};
    return {Found::Entry, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
}

// Length is st_size clamped at 0; allocated is st_blocks times 512, capped at length. A 1000-byte
// file with 8 blocks reports 1000 and 1000; a sparse 1 MiB file with no blocks reports 1048576 and
// 0.
std::optional<FileExtent> file_extent(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const std::uint64_t length = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * kBytesPerBlock;
    return FileExtent{length, std::min(length, allocated)};
}

bool is_directory(const std::string& path) {
    std::error_code ec;
    // Any error, such as a missing path, gives false.
    return std::filesystem::is_directory(path, ec);
}

// realpath resolves links, "." and ".."; it gives nullopt for an empty or unresolvable path, and
// its malloc'd buffer is released with free.
std::optional<std::string> resolved_path(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

std::optional<std::string> create_directories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // Success is judged by whether a folder exists afterwards, so one that already existed counts.
    // Without a folder and without an error code, the text for ENOENT is used.
    if (is_directory(path)) return std::nullopt;
    return errno_text(ec ? ec.value() : ENOENT);
}

std::optional<std::string> current_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // nullopt when the working directory cannot be read, for example after it was removed.
    if (ec) return std::nullopt;
    return cwd.string();
}

}  // namespace qvk::platform
