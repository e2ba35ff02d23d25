// Which folders only trusted accounts can change: the decision on security descriptors made in
// memory, and on folders made with them where Wine keeps what they were made with.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>
#include <sddl.h>

#include "platform/folder_trust.h"
#include "platform/windows/folder_trust.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"
#include "temp_folder.h"

namespace qvk::platform {
namespace {

// Owns what ConvertStringSecurityDescriptorToSecurityDescriptorW and its kin return.
struct LocalMemory {
    void* memory = nullptr;
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() { LocalFree(memory); }
};

std::string current_user_sid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    const windows::Handle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<DWORD> user(size / sizeof(DWORD) + 1);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    LocalMemory text;
    EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid,
                                       reinterpret_cast<wchar_t**>(&text.memory)));
    return *windows::to_utf8(static_cast<const wchar_t*>(text.memory));
}

// The descriptor in SDDL with "ME" standing for the current user's SID; "NULL-DACL" after the
// owner stands for a present but NULL access list, which SDDL cannot spell everywhere.
struct Descriptor {
    LocalMemory parsed;
    SECURITY_DESCRIPTOR null_dacl{};

    explicit Descriptor(std::string sddl) {
        const std::string me = current_user_sid();
        for (std::size_t at; (at = sddl.find("ME")) != std::string::npos;) sddl.replace(at, 2, me);
        const std::size_t null_at = sddl.find("NULL-DACL");
        const std::string text = null_at == std::string::npos ? sddl : sddl.substr(0, null_at);
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(windows::to_wide(text).c_str(), SDDL_REVISION_1,
                                                                         &parsed.memory, nullptr))
            << sddl;
        if (null_at == std::string::npos) return;
        PSID owner = nullptr;
        BOOL defaulted = FALSE;
        GetSecurityDescriptorOwner(parsed.memory, &owner, &defaulted);
        InitializeSecurityDescriptor(&null_dacl, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorOwner(&null_dacl, owner, FALSE);
        SetSecurityDescriptorDacl(&null_dacl, TRUE, nullptr, FALSE);
    }
    PSECURITY_DESCRIPTOR get() { return null_dacl.Revision != 0 ? &null_dacl : parsed.memory; }
};

struct TrustCase {
    const char* what;
    const char* sddl;
    bool trusted;
};

// P: shielded from what the folder above passes on, as a folder made for the panel would be.
const TrustCase kCases[] = {
    {"owner me, only me", "O:MED:P(A;OICI;FA;;;ME)", true},
    {"owner administrators, system and me", "O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FA;;;ME)", true},
    {"owner system", "O:SYD:P(A;;FA;;;SY)", true},
    {"others may read and list", "O:MED:P(A;;FA;;;ME)(A;;FRFX;;;WD)(A;;GRGX;;;BU)(A;;0x1200a9;;;AU)", true},
    {"an empty list", "O:MED:P", true},
    {"another may add only below, inherit-only", "O:MED:P(A;;FA;;;ME)(A;OICIIO;FA;;;WD)(A;OICIIO;GA;;;BU)", true},
    {"a denial", "O:MED:P(A;;FA;;;ME)(D;;FA;;;WD)", true},
    {"owner another account", "O:S-1-5-21-1004336348-1177238915-682003330-1234D:P(A;;FA;;;ME)", false},
    {"owner everyone", "O:WDD:P(A;;FA;;;ME)", false},
    {"owner users", "O:BUD:P(A;;FA;;;ME)", false},
    {"no owner", "D:P(A;;FA;;;ME)", false},
    {"a NULL list", "O:MENULL-DACL", false},
    {"no list", "O:ME", false},
    {"another may add files", "O:MED:P(A;;FA;;;ME)(A;;0x2;;;S-1-5-21-1004336348-1177238915-682003330-1234)", false},
    {"users may add subfolders", "O:MED:P(A;;FA;;;ME)(A;;0x4;;;BU)", false},
    {"everyone may delete children", "O:MED:P(A;;FA;;;ME)(A;;0x40;;;WD)", false},
    {"authenticated users may delete it", "O:MED:P(A;;FA;;;ME)(A;;SD;;;AU)", false},
    {"everyone may change the list", "O:MED:P(A;;FA;;;ME)(A;;WD;;;WD)", false},
    {"everyone may take it over", "O:MED:P(A;;FA;;;ME)(A;;WO;;;WD)", false},
    {"users have generic write", "O:MED:P(A;;FA;;;ME)(A;;GW;;;BU)", false},
    {"users have generic all", "O:MED:P(A;;FA;;;ME)(A;;GA;;;BU)", false},
    {"users may modify, passed on too", "O:MED:P(A;;FA;;;ME)(A;OICI;0x1301bf;;;BU)", false},
    {"everyone full, inherited", "O:MED:P(A;;FA;;;ME)(A;ID;FA;;;WD)", false},
};

TEST(FolderTrust, DescriptorsThatLetAnotherAccountChangeTheFolderAreRefused) {
    LocalMemory user;
    ASSERT_TRUE(ConvertStringSidToSidW(windows::to_wide(current_user_sid()).c_str(), &user.memory));
    for (const auto& c : kCases) {
        Descriptor descriptor(c.sddl);
        EXPECT_EQ(windows::only_trusted_can_change(descriptor.get(), user.memory), c.trusted) << c.what;
    }
}

// An object entry, which SDDL under Wine cannot spell: whom it names is not read, so any change
// it allows counts.
TEST(FolderTrust, AnObjectEntryThatAllowsAChangeIsRefused) {
    LocalMemory user, everyone;
    ASSERT_TRUE(ConvertStringSidToSidW(windows::to_wide(current_user_sid()).c_str(), &user.memory));
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-1-0", &everyone.memory));
    GUID object{0xbf967aba, 0x0de6, 0x11d0, {0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2}};
    for (const auto& [mask, trusted] : {std::pair<DWORD, bool>{FILE_GENERIC_READ, true}, {FILE_ADD_FILE, false}}) {
        std::vector<DWORD> acl(256);
        auto* list = reinterpret_cast<ACL*>(acl.data());
        ASSERT_TRUE(InitializeAcl(list, static_cast<DWORD>(acl.size() * sizeof(DWORD)), ACL_REVISION_DS));
        ASSERT_TRUE(AddAccessAllowedAce(list, ACL_REVISION_DS, FILE_ALL_ACCESS, user.memory));
        // Laid out by hand: Wine has no AddAccessAllowedObjectAce. With one GUID the SID takes the
        // place of the second.
        std::vector<DWORD> entry(64);
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(entry.data());
        const DWORD sid_size = GetLengthSid(everyone.memory);
        const auto size = static_cast<WORD>(offsetof(ACCESS_ALLOWED_OBJECT_ACE, InheritedObjectType) + sid_size);
        ace->Header = {ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, size};
        ace->Mask = mask;
        ace->Flags = ACE_OBJECT_TYPE_PRESENT;
        ace->ObjectType = object;
        ASSERT_TRUE(CopySid(sid_size, &ace->InheritedObjectType, everyone.memory));
        ASSERT_TRUE(AddAce(list, ACL_REVISION_DS, MAXDWORD, ace, size));
        SECURITY_DESCRIPTOR descriptor{};
        ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, user.memory, FALSE));
        ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE));
        EXPECT_EQ(windows::only_trusted_can_change(&descriptor, user.memory), trusted) << mask;
    }
}

// What a folder's security reads back as: Wine keeps no descriptor of its own but shows the
// folder's Unix owner and mode as one, and turns a descriptor set on the folder into a mode.
std::vector<DWORD> read_back(const std::string& folder) {
    const std::wstring wide = windows::to_wide(folder);
    DWORD size = 0;
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    GetFileSecurityW(wide.c_str(), wanted, nullptr, 0, &size);
    std::vector<DWORD> descriptor(size / sizeof(DWORD) + 1);
    EXPECT_TRUE(GetFileSecurityW(wide.c_str(), wanted, descriptor.data(), size, &size)) << folder;
    return descriptor;
}

// Folders made with each descriptor (and given it again once made, which Wine maps onto the
// mode) inside a folder of this user's. Where what the folder reads back decides as the
// descriptor does, the folder is judged as the descriptor is; the other cases are printed.
TEST(FolderTrust, FoldersMadeWithADescriptorAreJudgedByIt) {
    test::TempFolder temp;
    ASSERT_TRUE(only_trusted_can_change(temp.path()));
    LocalMemory user;
    ASSERT_TRUE(ConvertStringSidToSidW(windows::to_wide(current_user_sid()).c_str(), &user.memory));
    int refused = 0;
    for (const auto& c : kCases) {
        Descriptor descriptor(c.sddl);
        const std::string folder = temp / c.what;
        const std::wstring wide = windows::to_wide(folder);
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
        // Windows makes no folder owned by an account outside the token without the restore right.
        if (!CreateDirectoryW(wide.c_str(), &attributes)) {
            std::printf("cannot be made here: %s\n", c.what);
            continue;
        }
        (void)SetFileSecurityW(wide.c_str(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor.get());
        std::vector<DWORD> kept = read_back(folder);
        if (windows::only_trusted_can_change(kept.data(), user.memory) != c.trusted) {
            std::printf("not kept as made: %s\n", c.what);
            continue;
        }
        EXPECT_EQ(only_trusted_can_change(folder), c.trusted) << c.what;
        if (c.trusted) continue;
        ++refused;
        // Whoever can change the folder that holds it can put another in its place.
        const std::string inner = folder + "\\qvk";
        ASSERT_TRUE(CreateDirectoryW(windows::to_wide(inner).c_str(), nullptr)) << inner;
        EXPECT_FALSE(only_trusted_can_change(inner)) << c.what << "\\qvk";
    }
    EXPECT_GT(refused, 0) << "Wine kept no descriptor that lets another account in";
}

}  // namespace
}  // namespace qvk::platform
