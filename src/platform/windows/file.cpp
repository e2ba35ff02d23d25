/*
 * Windows file layer: whole-file reads, replacing or creating a file through a flushed temporary
 * beside it, cleanup of leftover temporaries, a folder lock and path queries. replace_file and
 * create_new_file both go through write_temp_beside and then MoveFileExW, deleting the temporary
 * when the move fails. OwnerOnlySecurity supplies the descriptor for FileMode::OwnerOnly files and
 * the lock file. Failures come back as error_text strings.
 */
#include "platform/file.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>
#include <vector>

#include <windows.h>

#include "platform/common/file_reads.h"
#include "platform/common/temp_names.h"
#include "platform/path.h"
#include "platform/windows/error.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace qvk::platform {
namespace {

using windows::Handle;

// Each WriteFile gets at most 1 GiB, so a larger view is written in several calls whose counts fit
// a DWORD.
constexpr DWORD kMaxWrite = DWORD{1} << 30;
// Only a name that already exists leads to another try; any other failure stops at once.
constexpr int kTempNameTries = 4;
// Other handles may read, write or delete the file while it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kLockPollMilliseconds = 50;

bool missing_error(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// A security descriptor whose only entry gives the current user full access, shielded from what
// the folder would pass on.
class OwnerOnlySecurity {
public:
    // The error text when the descriptor cannot be made.
    std::optional<std::string> build() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return windows::last_error_text();
        const Handle owned_token(token);
        DWORD size = 0;
        // This first call only reports the size the TokenUser record needs; its failure is
        // expected.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        if (!GetTokenInformation(token, TokenUser, user_.data(), size, &size)) return windows::last_error_text();
        const PSID sid = reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
        // Room for the ACL header and one allowed entry that holds the user's SID.
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        // The protected DACL takes no inheritable entries from the folder, so only the current
        // user has access.
        if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return windows::last_error_text();
        // The attributes point into descriptor_, which points into acl_, so the object must stay
        // where it is and outlive every CreateFileW given attributes(); the handle is not
        // inheritable.
        attributes_ = SECURITY_ATTRIBUTES{sizeof attributes_, &descriptor_, FALSE};
        return std::nullopt;
    }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<DWORD> user_;  // DWORD-aligned, as a TOKEN_USER and an ACL must be
    std::vector<DWORD> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

bool write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxWrite));
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

std::optional<std::uint64_t> stored_bytes(const std::wstring& path) {
    DWORD high = 0;
    const DWORD low = GetCompressedFileSizeW(path.c_str(), &high);
    // INVALID_FILE_SIZE is also a valid low word, so only a set last error means failure.
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return std::nullopt;
    return (std::uint64_t{high} << 32) | low;
}

bool is_directory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The bytes in a new temporary file beside path, flushed and closed: its path, or the error text.
std::variant<std::wstring, std::string> write_temp_beside(const std::string& path, std::string_view bytes,
                                                          FileMode mode) {
    // The descriptor is built only for OwnerOnly; otherwise security stays nullptr and the file
    // takes the folder's inherited security.
    OwnerOnlySecurity owner_only;
    SECURITY_ATTRIBUTES* security = nullptr;
    if (mode == FileMode::OwnerOnly) {
        if (auto error = owner_only.build()) return *error;
        security = owner_only.attributes();
    }
    std::wstring temp;
    Handle file;
    // Each try takes a fresh name from temp_path_beside; share mode 0 keeps others from opening
    // the temporary while it is written.
    for (int i = 0; i < kTempNameTries && !file.valid(); ++i) {
        temp = windows::to_wide(temp_path_beside(path));
        // CREATE_NEW fails on anything already there, a link included.
        file = Handle(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid() && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (!file.valid()) return windows::last_error_text();

    // The error is saved before reset and DeleteFileW can change it; the handle must close before
    // the file can be moved or deleted.
    DWORD error = NO_ERROR;
    if (!write_all(file.get(), bytes) || !FlushFileBuffers(file.get())) error = GetLastError();
    file.reset();
    if (error == NO_ERROR) return temp;
    DeleteFileW(temp.c_str());
    return windows::error_text(error);
}

}  // namespace

// Missing only when the file or a folder on its path does not exist; any other open failure is
// Unreadable with its text.
FileContents read_whole_file(const std::string& path) {
    const Handle file(CreateFileW(windows::to_wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        if (missing_error(error)) return {FileStatus::Missing, {}, {}};
        return {FileStatus::Unreadable, {}, windows::error_text(error)};
    }
    // A pipe, a console or another device is no file to read at start-up.
    if (GetFileType(file.get()) != FILE_TYPE_DISK)
        return {FileStatus::Unreadable, {}, windows::error_text(ERROR_INVALID_PARAMETER)};
    // Each ReadFile result goes to read_to_end: the bytes read, 0 at end of file, or the error
    // text.
    return read_to_end([&](char* buffer, std::size_t size) -> std::variant<std::size_t, std::string> {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, static_cast<DWORD>(size), &got, nullptr)) return windows::last_error_text();
        return std::size_t{got};
    });
}

std::optional<std::string> replace_file(const std::string& path, std::string_view bytes, FileMode mode) {
    auto written = write_temp_beside(path, bytes, mode);
    if (const auto* error = std::get_if<std::string>(&written)) return *error;
    const std::wstring& temp = std::get<std::wstring>(written);
    // The flushed temporary is renamed over whatever is at path; WRITE_THROUGH returns only once
    // the move has reached the disk.
    if (MoveFileExW(temp.c_str(), windows::to_wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return std::nullopt;
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    return windows::error_text(error);
}

NewFileOutcome create_new_file(const std::string& path, std::string_view bytes, FileMode mode) {
    auto written = write_temp_beside(path, bytes, mode);
    if (const auto* error = std::get_if<std::string>(&written)) return {NewFile::Failed, *error};
    const std::wstring& temp = std::get<std::wstring>(written);
    // Without MOVEFILE_REPLACE_EXISTING the move fails on anything at the path.
    if (MoveFileExW(temp.c_str(), windows::to_wide(path).c_str(), MOVEFILE_WRITE_THROUGH))
        return {NewFile::Created, {}};
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    // A taken path is reported as Exists, not as a failure, and its error text is dropped.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return {NewFile::Exists, {}};
    return {NewFile::Failed, windows::error_text(error)};
}

void remove_leftover_temp_files(const std::string& path) {
    const std::string folder(folder_of(path));
    const std::string file_name(file_name_of(path));
    WIN32_FIND_DATAW found{};
    // The wildcard only narrows the search; is_temp_file_name decides each match.
    const HANDLE search = FindFirstFileW(windows::to_wide(folder + "." + file_name + ".tmp-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        // Folders and reparse points are left alone; only plain files with a matching name are
        // deleted.
        constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        const auto entry = windows::to_utf8(found.cFileName);
        if ((found.dwFileAttributes & kNotAFile) == 0 && entry && is_temp_file_name(*entry, file_name))
            DeleteFileW(windows::to_wide(folder + *entry).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// exchange clears handle_ before the close, so a second call does nothing.
void FolderLock::release() {
    if (handle_ == kNoHandle) return;
    // Its locks go with the handle, and the file once its last handle has closed.
    CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNoHandle)));
}

// Retries every 50 ms until the lock file is opened and locked, or returns FolderBusy once wait
// has passed; any other error returns at once. The file is created when missing and is deleted
// when its last handle closes.
std::variant<FolderLock, FolderBusy, std::string> lock_folder(const std::string& folder, std::string_view lock_name,
                                                              std::chrono::milliseconds wait) {
    OwnerOnlySecurity owner_only;
    if (auto error = owner_only.build()) return *error;
    const std::wstring path = windows::to_wide(join_path(folder, lock_name));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // OPEN_REPARSE_POINT opens a link at the lock's name itself rather than what it names.
        Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, owner_only.attributes(),
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
        DWORD error = NO_ERROR;
        if (file.valid()) {
            OVERLAPPED whole{};
            // An exclusive lock on the whole range (both length words MAXDWORD) without waiting; a
            // lock held through another handle gives ERROR_LOCK_VIOLATION.
            if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
                return FolderLock(reinterpret_cast<std::uintptr_t>(file.release()), {});
            error = GetLastError();
            if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return windows::error_text(error);
        } else {
            error = GetLastError();
            // A file whose last holder let it go cannot be opened until its last handle has closed;
            // another process may hold it open without sharing it.
            if (error != ERROR_ACCESS_DENIED && error != ERROR_DELETE_PENDING && error != ERROR_SHARING_VIOLATION)
                return windows::error_text(error);
        }
        // The deadline is checked after a try, so a wait of zero still makes one attempt.
        if (std::chrono::steady_clock::now() >= deadline) return FolderBusy{};
        Sleep(kLockPollMilliseconds);
    }
}

FoundEntry examine_path(const std::string& path, LastLink last_link) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders open only so
    // With Keep a link at the last component is opened itself and reported as Link; otherwise it
    // is followed.
    if (last_link == LastLink::Keep) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    const Handle file(
        CreateFileW(windows::to_wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) {
        const DWORD error = GetLastError();
        // ERROR_DIRECTORY and ERROR_INVALID_NAME also count as missing; any other failure is
        // Unexaminable.
        return {missing_error(error) || error == ERROR_DIRECTORY || error == ERROR_INVALID_NAME ? Found::Missing
                                                                                                : Found::Unexaminable,
                {}};
    }
    if (last_link == LastLink::Keep && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return {Found::Link, {}};
    // The volume serial number and the 64-bit file index together identify the file, so two paths
    // to one file give the same pair.
    return {Found::Entry,
            {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow}};
}

std::optional<FileExtent> file_extent(const std::string& path) {
    const std::wstring wide = windows::to_wide(path);
    // Opening follows a link to what it names; folders open only with backup semantics.
    const Handle file(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILE_STANDARD_INFO standard{};
    if (!file.valid() || !GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard))
        return std::nullopt;
    FileExtent extent;
    extent.length = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    const auto allocated = static_cast<std::uint64_t>(standard.AllocationSize.QuadPart);
    // The on-disk size, or the allocation size when that cannot be read, capped at the length: an
    // allocation of 4096 bytes for a 10-byte file gives stored 10.
    extent.stored = std::min(stored_bytes(wide).value_or(allocated), extent.length);
    return extent;
}

bool is_directory(const std::string& path) { return is_directory(windows::to_wide(path)); }

std::optional<std::string> resolved_path(const std::string& path) {
    const std::wstring wide = windows::to_wide(path);
    if (wide.empty()) return std::nullopt;
    const Handle file(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::nullopt;
    std::wstring final_path(MAX_PATH, L'\0');
    for (;;) {
        // FILE_NAME_NORMALIZED gives the final path of the opened file, with links resolved.
        const DWORD length = GetFinalPathNameByHandleW(file.get(), final_path.data(),
                                                       static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
        if (length == 0) return std::nullopt;
        if (length < final_path.size()) {
            final_path.resize(length);
            return windows::to_utf8(final_path);
        }
        final_path.resize(length);  // the size needed, terminator included
    }
}

std::optional<std::string> create_directories(const std::string& path) {
    const std::wstring wide = windows::to_wide(path);
    if (wide.empty()) return windows::error_text(ERROR_PATH_NOT_FOUND);
    // Each folder from the top down. What cannot be made on the way (a drive, a server or a
    // share) fails harmlessly; only the folder asked for counts.
    for (std::size_t end = wide.find_first_of(L"\\/", 1); end != std::wstring::npos;
         end = wide.find_first_of(L"\\/", end + 1)) {
        // A doubled separator, or the second of a leading pair in a server path, adds no folder;
        // for C:\a\b the loop tries "C:" (a drive, which fails harmlessly), then C:\a.
        if (wide[end - 1] == L'\\' || wide[end - 1] == L'/') continue;
        const std::wstring folder = wide.substr(0, end);
        if (!is_directory(folder)) CreateDirectoryW(folder.c_str(), nullptr);
    }
    if (is_directory(wide)) return std::nullopt;
    // Checked again afterwards, so a folder made by another process meanwhile counts as success;
    // ERROR_DIRECTORY is used only when creation reported success yet no folder is there.
    const DWORD failure = CreateDirectoryW(wide.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
    if (is_directory(wide)) return std::nullopt;
    return windows::error_text(failure == ERROR_SUCCESS ? ERROR_DIRECTORY : failure);
}

std::optional<std::string> current_directory() {
    std::wstring folder(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
        if (length == 0) return std::nullopt;
        // As in resolved_path, a length at or above the buffer size is the size needed; the buffer
        // grows to it and the call repeats.
        if (length < folder.size()) {
            folder.resize(length);
            return windows::to_utf8(folder);
        }
        folder.resize(length);
    }
}

}  // namespace qvk::platform
