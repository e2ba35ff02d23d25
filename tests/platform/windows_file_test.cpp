// Owner-only files on Windows: an access list that lets in the current user and nobody else.
#include <gtest/gtest.h>

#include <vector>

#include <windows.h>

#include "platform/file.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"
#include "temp_folder.h"

namespace qvk::platform {
namespace {

// The first call only reports the size the TOKEN_USER needs; the second fills a buffer of that
// size. owned closes the token on return.
std::vector<BYTE> current_user() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    const windows::Handle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    return user;
}

TEST(OwnerOnlyFile, GrantsTheCurrentUserAndNobodyElse) {
    test::TempFolder temp;
    const std::string path = temp / "users.json";
    // Writes "[]" with the owner-only mode, whose access list is then read back below.
    ASSERT_EQ(replace_file(path, "[]", FileMode::OwnerOnly), std::nullopt);

    const std::wstring wide = windows::to_wide(path);
    DWORD size = 0;
    GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    // The size from the first call is rounded up to whole DWORDs, plus one more, so the descriptor
    // is aligned for its fields.
    std::vector<DWORD> descriptor(size / sizeof(DWORD) + 1);
    ASSERT_TRUE(GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), size, &size));

    BOOL present = FALSE, defaulted = FALSE;
    ACL* acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted));
    ASSERT_TRUE(present && acl != nullptr);  // a missing list would let everyone in

    const std::vector<BYTE> user = current_user();
    const PSID user_sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    bool user_has_full_access = false;
    // Every allow entry must name the current user or the system account; one for any other
    // account fails the test.
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, &ace));
        auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (entry->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const PSID sid = &entry->SidStart;
        // Wine shows the file's Unix mode as a list; it names the system account beside the owner.
        EXPECT_TRUE(EqualSid(sid, user_sid) || IsWellKnownSid(sid, WinLocalSystemSid)) << "entry " << i;
        // Full access means every bit of FILE_ALL_ACCESS, not just some of them.
        if (EqualSid(sid, user_sid)) user_has_full_access = (entry->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
    }
    EXPECT_TRUE(user_has_full_access);
}

// A short name such as QVK-DO~1.TXT reaches the file under its long name.
TEST(ExaminePath, AShortNameGivesTheLongNamesIdentity) {
    test::TempFolder temp;
    const std::string path = temp / ".qvk-download-list.txt";
    ASSERT_EQ(replace_file(path, "list"), std::nullopt);
    const std::wstring wide = windows::to_wide(path);
    std::wstring short_path(MAX_PATH, L'\0');
    // The length returned leaves out the terminating null, so the resize below trims the buffer to
    // the short name itself.
    const DWORD length = GetShortPathNameW(wide.c_str(), short_path.data(), MAX_PATH);
    ASSERT_GT(length, 0u);
    short_path.resize(length);
    // Without a short name that differs from the long one, the test would have nothing to compare.
    ASSERT_NE(short_path, wide);
    const FoundEntry long_name = examine_path(path, LastLink::Keep);
    ASSERT_EQ(long_name.found, Found::Entry);
    // The short name must find the same entry, and report the same identity, as the long one.
    const FoundEntry short_name = examine_path(*windows::to_utf8(short_path), LastLink::Keep);
    EXPECT_EQ(short_name.found, Found::Entry);
    EXPECT_EQ(short_name.identity, long_name.identity);
}

}  // namespace
}  // namespace qvk::platform
