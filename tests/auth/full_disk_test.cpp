// The first start on a full disk: a tiny tmpfs, mounted in a mount namespace of the test's own
// (tests/own_mounts.sh), is the data directory.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "auth/first_run_support.h"
#include "panel/auth.h"
#include "support/panel_process.h"
#include "support/print_case.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

using test::admin_login_status;
using test::kCreatedLine;
using test::password_in;
using test::PrintTo;

// Text the panel's log shows for ENOSPC (error 28).
constexpr std::string_view kNoSpace = "No space left on device (os error 28)";

struct FullDiskCase {
    const char* name;
    std::optional<int> inodes_left;  // nullopt: inodes to spare, but no byte
    // Whether the first start manages to write the note.
    bool note_written;
};

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {
protected:
    void SetUp() override {
        // QVK_OWN_MOUNTS marks a run inside its own mount namespace, where mounting a tmpfs leaves
        // the host untouched.
        if (std::getenv("QVK_OWN_MOUNTS") == nullptr) GTEST_SKIP() << "no mount namespace of its own (needs root)";
        if (!test::working_dir_is_data_dir()) GTEST_SKIP() << "/opt/qvk is the data directory";
        fs::create_directory(disk_);
        // A 64 KiB tmpfs with 64 inodes and mode 0700 is small enough to fill quickly.
        ASSERT_EQ(::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=64k,nr_inodes=64,mode=0700"), 0);
        mounted_ = true;
        // Resolved after mounting so paths match those the panel logs.
        disk_ = fs::canonical(disk_);
        // Filler files go into one subdirectory that names_on_disk leaves out and that is removed
        // in one go to free the disk.
        fs::create_directory(filler_);
    }
    void TearDown() override {
        if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    }

    std::uint64_t inodes_free() const {
        struct statvfs st{};
        ::statvfs(disk_.c_str(), &st);
        return st.f_ffree;
    }
    void fill(const FullDiskCase& c) {
        if (c.inodes_left) {
            // Empty files take an inode each and no data, so this stops with exactly inodes_left
            // free inodes.
            for (int i = 0; inodes_free() > static_cast<std::uint64_t>(*c.inodes_left); ++i)
                test::write_file(filler_ / std::to_string(i), "");
            return;
        }
        std::ofstream out(filler_ / "bytes", std::ios::binary);
        const std::string block(4096, 'x');
        // Writes 4 KiB blocks until a write or flush fails, which uses up the bytes while inodes
        // remain.
        while (out.write(block.data(), block.size()) && out.flush()) {
        }
    }
    std::vector<std::string> names_on_disk() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(disk_))
            if (entry.path() != filler_) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir_;
    fs::path disk_ = dir_ / "disk";
    fs::path filler_ = disk_ / "filler";
    bool mounted_ = false;
};

// users.json once came first: on a disk with room for one file it stood without its note.
TEST_P(FullDisk, NeverLeavesUsersJsonWithoutItsNoteAndTheNextStartMakesBoth) {
    const auto& c = GetParam();
    fill(c);
    const fs::path note = disk_ / "初始口令.txt";
    const fs::path users = disk_ / "users.json";
    {
        auto panel = test::start_panel(disk_.string(), {{"QVK_NO_AUTH", std::nullopt}});
        const std::string log = panel.process->log();
        EXPECT_FALSE(fs::exists(users)) << log;
        // Only the case with room for one file gets the note; no case gets users.json.
        EXPECT_EQ(fs::exists(note), c.note_written) << log;
        if (c.note_written) {
            // The users.json failure comes before the creation line: the note is written first,
            // and the account then holds only for this run.
            EXPECT_NE(log.find("[auth] 无法写入 " + users.string() + "：" + std::string(kNoSpace) +
                               "，管理员账号只在本次运行有效\n" + std::string(kCreatedLine) + note.string() + "\n"),
                      std::string::npos)
                << log;
            const std::string password = password_in(test::read_file(note));
            ASSERT_EQ(password.size(), 12u);
            EXPECT_EQ(admin_login_status(panel.port, password), 200) << "the note's password holds for this run";
        } else {
            EXPECT_NE(log.find("[auth] 无法写入初始口令文件 " + note.string() + "：" + std::string(kNoSpace) +
                               "，未创建管理员账号，下次启动时再试\n"),
                      std::string::npos)
                << log;
            EXPECT_EQ(log.find(kCreatedLine), std::string::npos) << log;
        }
    }

    // Freeing the disk lets the second start write both files.
    fs::remove_all(filler_);
    auto again = test::start_panel(disk_.string(), {{"QVK_NO_AUTH", std::nullopt}});
    // Exactly the two files, so the failed first start left nothing behind.
    EXPECT_EQ(names_on_disk(), (std::vector<std::string>{"users.json", "初始口令.txt"}));
    const std::string password = password_in(test::read_file(note));
    ASSERT_EQ(password.size(), 12u) << again.process->log();
    EXPECT_EQ(test::read_file(users), R"([{"name":"admin","pass_hash":")" + hex_digest(password) + R"("}])");
    EXPECT_EQ(admin_login_status(again.port, password), 200);
}

// 0 inodes: nothing can be created; 1 inode: the note fits but users.json does not; no bytes: even
// the note can't get its contents.
INSTANTIATE_TEST_SUITE_P(Cases, FullDisk,
                         ::testing::Values(FullDiskCase{"no_inode_left", 0, false},
                                           FullDiskCase{"room_for_one_file", 1, true},
                                           FullDiskCase{"no_byte_left", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvk
