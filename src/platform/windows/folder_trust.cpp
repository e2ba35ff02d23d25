#include "platform/folder_trust.h"
#include "platform/windows/folder_trust.h"

#include <optional>
#include <string_view>
#include <vector>

#include <aclapi.h>

#include "platform/path.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace qvk::platform {
namespace windows {
namespace {

// FILE_ADD_FILE and FILE_ADD_SUBDIRECTORY are FILE_WRITE_DATA and FILE_APPEND_DATA of a folder.
// DELETE too: whoever may rename the folder away may put another in its place.
constexpr ACCESS_MASK kChangeRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

bool trusted(PSID sid, PSID user) {
    return EqualSid(sid, user) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           IsWellKnownSid(sid, WinLocalSystemSid);
}

bool grants_change(ACCESS_MASK mask) {
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    MapGenericMask(&mask, &mapping);
    return (mask & kChangeRights) != 0;
}

bool lets_another_change(const ACE_HEADER* header, PSID user) {
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) return false;
    // Every allowing entry has its mask right after the header.
    const auto* entry = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
    switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
            return grants_change(entry->Mask) && !trusted(const_cast<DWORD*>(&entry->SidStart), user);
        case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
            // Whom these name is not read: any change they allow counts.
            return grants_change(entry->Mask);
        default:
            return false;  // denials, audits and labels allow nothing
    }
}

}  // namespace

bool only_trusted_can_change(PSECURITY_DESCRIPTOR descriptor, PSID user) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || owner == nullptr || !trusted(owner, user))
        return false;
    BOOL present = FALSE;
    ACL* acl = nullptr;
    // No list, or a NULL one, lets everyone in.
    if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) || !present || acl == nullptr) return false;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(acl, i, &entry) || lets_another_change(static_cast<const ACE_HEADER*>(entry), user)) return false;
    }
    return true;
}

}  // namespace windows

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The TOKEN_USER of the process, DWORD-aligned.
std::optional<std::vector<DWORD>> current_user() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    const windows::Handle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<DWORD> user(size / sizeof(DWORD) + 1);
    if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) return std::nullopt;
    return user;
}

bool folder_trusted(const std::string& folder, PSID user) {
    // The folder itself, not what a link or junction there leads to.
    const windows::Handle handle(CreateFileW(windows::to_wide(folder).c_str(), READ_CONTROL, kShareAll, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                             nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle.valid() || !GetFileInformationByHandle(handle.get(), &info)) return false;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return false;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    const bool trusted = windows::only_trusted_can_change(descriptor, user);
    LocalFree(descriptor);
    return trusted;
}

std::string_view without_trailing_separators(std::string_view path) {
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
    return path;
}

// The folder that holds folder; nullopt when that is a drive's root.
std::optional<std::string> holding_folder(const std::string& folder) {
    const std::string_view own = without_trailing_separators(folder);
    if (own.empty()) return std::nullopt;
    const std::string_view parent = folder_of(own);
    if (parent.empty()) return ".";
    const std::string_view bare = without_trailing_separators(parent);
    if (bare.empty() || (bare.size() == 2 && bare[1] == ':')) return std::nullopt;
    return std::string(bare);
}

}  // namespace

bool only_trusted_can_change(const std::string& folder) {
    const auto user = current_user();
    if (!user) return false;
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid;
    if (!folder_trusted(folder, sid)) return false;
    const auto parent = holding_folder(folder);
    return !parent || folder_trusted(*parent, sid);
}

}  // namespace qvk::platform
