// Whole-file reads and replacements through the platform layer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/file.h"
#include "support/temp_dir.h"

namespace qvk::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReadWholeFile, TellsMissingFromUnreadable) {
    test::TempDir dir;
    test::write_file(dir / "plain", "bytes\n");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    test::write_file(dir / "file", "");
    const struct {
        const char* name;
        fs::path path;
        FileStatus status;
    } cases[] = {
        {"plain file", dir / "plain", FileStatus::Read},
        {"nothing there", dir / "absent", FileStatus::Missing},
        {"dangling link", dir / "dangling", FileStatus::Missing},
        {"a file on the way", dir / "file" / "x", FileStatus::Missing},
        {"a folder", dir / "folder", FileStatus::Unreadable},
    };
    for (const auto& c : cases) {
        FileContents contents = read_whole_file(c.path);
        EXPECT_EQ(contents.status, c.status) << c.name;
        EXPECT_EQ(contents.error.empty(), c.status != FileStatus::Unreadable) << c.name << ": " << contents.error;
    }
    EXPECT_EQ(read_whole_file(dir / "plain").bytes, "bytes\n");
    EXPECT_EQ(read_whole_file(dir / "folder").error, "Is a directory (os error 21)");
}

TEST(ReplaceFile, PutsTheBytesInPlaceOfALinkWithoutFollowingIt) {
    test::TempDir dir;
    test::write_file(dir / "target", "kept");
    fs::create_symlink(dir / "target", dir / "file");
    EXPECT_EQ(replace_file(dir / "file", "new bytes"), std::nullopt);
    EXPECT_EQ(test::read_file(dir / "target"), "kept");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "file")));
    EXPECT_EQ(test::read_file(dir / "file"), "new bytes");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "target"}));
}

TEST(ReplaceFile, ModeIsOwnerOnlyWhenAskedElseTheUmasksShare) {
    test::TempDir dir;
    const mode_t old_mask = ::umask(022);
    replace_file(dir / "default", "x");
    replace_file(dir / "private", "x", FileMode::OwnerOnly);
    ::umask(old_mask);
    EXPECT_EQ(fs::status(dir / "default").permissions() & fs::perms::mask, fs::perms(0644));
    EXPECT_EQ(fs::status(dir / "private").permissions() & fs::perms::mask, fs::perms(0600));
}

TEST(ReplaceFile, FailureLeavesThePathAndNoTemporaryFile) {
    test::TempDir dir;
    fs::create_directory(dir / "folder");
    test::write_file(dir / "folder" / "inside", "x");
    EXPECT_EQ(replace_file(dir / "folder", "bytes"), "Is a directory (os error 21)");
    EXPECT_EQ(replace_file(dir / "missing" / "file", "bytes"), "No such file or directory (os error 2)");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder"}));
    EXPECT_EQ(test::read_file(dir / "folder" / "inside"), "x");
}

}  // namespace
}  // namespace qvk::platform
