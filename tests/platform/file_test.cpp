// Whole-file reads and replacements through the platform layer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/file.h"
#include "platform/thread.h"
#include "support/temp_dir.h"

namespace qvk::platform {
namespace {

namespace fs = std::filesystem;

// Lists entry names sorted, as plain filesystem strings, since the names in this file are ASCII.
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
    // mkfifo makes a named pipe readable and writable by the owner. The ASSERT ends the test if it
    // cannot be made.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "link to fifo");
    // Each case gives a label for failure messages, the path, and the status read_whole_file must
    // report.
    const struct {
        const char* name;
        fs::path path;
        FileStatus status;
    } cases[] = {
        {"plain_file", dir / "plain", FileStatus::Read},
        {"nothing_there", dir / "absent", FileStatus::Missing},
        {"dangling_link", dir / "dangling", FileStatus::Missing},
        {"a_file_on_the_way", dir / "file" / "x", FileStatus::Missing},
        {"a_folder", dir / "folder", FileStatus::Unreadable},
        {"a_fifo_which_no_writer_opens", dir / "fifo", FileStatus::Unreadable},
        {"a_link_to_a_FIFO", dir / "link to fifo", FileStatus::Unreadable},
        {"a_device", "/dev/null", FileStatus::Unreadable},
    };
    for (const auto& c : cases) {
        FileContents contents = read_whole_file(c.path);
        EXPECT_EQ(contents.status, c.status) << c.name;
        // Read and Missing come with an empty error, and Unreadable comes with text, which is
        // printed if the check fails.
        EXPECT_EQ(contents.error.empty(), c.status != FileStatus::Unreadable) << c.name << ": " << contents.error;
    }
    EXPECT_EQ(read_whole_file(dir / "plain").bytes, "bytes\n");
    // The exact texts are the system's message followed by the errno value in parentheses. Opening
    // a FIFO with no writer would block, so this line finishing shows the read does not wait for
    // one.
    EXPECT_EQ(read_whole_file(dir / "folder").error, "Is a directory (os error 21)");
    EXPECT_EQ(read_whole_file(dir / "fifo").error, "Invalid argument (os error 22)");
}

// Threads of the panel may keep small stacks, so the read's buffer must not live there.
TEST(ReadWholeFile, ReadsOnAThreadWithASmallStack) {
    // 32 KiB of stack against a 200 KiB file: a buffer of the file's size on the stack would
    // overflow it.
    constexpr std::size_t kSmallStack = 32 * 1024;
    test::TempDir dir;
    const std::string bytes(200 * 1024, 'q');
    test::write_file(dir / "large", bytes);
    FileContents contents;
    // contents is filled on the new thread through the reference capture. A nullopt result means
    // the thread ran.
    ASSERT_EQ(run_on_new_thread(kSmallStack, [&] { contents = read_whole_file(dir / "large"); }), std::nullopt);
    EXPECT_EQ(contents.status, FileStatus::Read);
    EXPECT_EQ(contents.bytes, bytes);
}

TEST(ReplaceFile, PutsTheBytesInPlaceOfALinkWithoutFollowingIt) {
    test::TempDir dir;
    test::write_file(dir / "target", "kept");
    fs::create_symlink(dir / "target", dir / "file");
    // The link itself is replaced by a regular file. Its target still holds "kept", so the write
    // did not go through the link.
    EXPECT_EQ(replace_file(dir / "file", "new bytes"), std::nullopt);
    EXPECT_EQ(test::read_file(dir / "target"), "kept");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "file")));
    EXPECT_EQ(test::read_file(dir / "file"), "new bytes");
    // Only the two names remain, so no temporary file was left.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "target"}));
}

TEST(ReplaceFile, ModeIsOwnerOnlyWhenAskedElseTheUmasksShare) {
    test::TempDir dir;
    // With a umask of 022, the default file must show 0644, the 0666 permissions less the masked
    // 022. OwnerOnly must give 0600 whatever the mask.
    const mode_t old_mask = ::umask(022);
    EXPECT_EQ(replace_file(dir / "default", "x"), std::nullopt);
    EXPECT_EQ(replace_file(dir / "private", "x", FileMode::OwnerOnly), std::nullopt);
    ::umask(old_mask);
    // The mask keeps only the permission bits and drops the file type.
    EXPECT_EQ(fs::status(dir / "default").permissions() & fs::perms::mask, fs::perms(0644));
    EXPECT_EQ(fs::status(dir / "private").permissions() & fs::perms::mask, fs::perms(0600));
}

TEST(ReplaceFile, FailureLeavesThePathAndNoTemporaryFile) {
    test::TempDir dir;
    fs::create_directory(dir / "folder");
    test::write_file(dir / "folder" / "inside", "x");
    // Writing over a folder is refused with the system's error, and a missing parent gives the
    // text for errno 2.
    EXPECT_EQ(replace_file(dir / "folder", "bytes"), "Is a directory (os error 21)");
    EXPECT_EQ(replace_file(dir / "missing" / "file", "bytes"), "No such file or directory (os error 2)");
    // Neither failure left a temporary file, and the folder's content is untouched.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder"}));
    EXPECT_EQ(test::read_file(dir / "folder" / "inside"), "x");
}

}  // namespace
}  // namespace qvk::platform

namespace qvk::platform {
namespace {

TEST(FileExtent, StoredLeavesOutWhatIsNotWrittenYet) {
    test::TempDir dir;
    // 8192 bytes written in full are all stored, so the length and the stored count agree.
    test::write_file(dir / "written", std::string(8192, 'x'));
    const auto written = file_extent((dir / "written").string());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->length, 8192u);
    EXPECT_EQ(written->stored, 8192u);

    // A download engine that sets the length first leaves a file of holes.
    constexpr std::uint64_t kHoleLength = 64 << 20;
    test::write_file(dir / "holes", "");
    // 64 << 20 is 64 MiB. resize_file lengthens the empty file without writing data, so stored
    // must come out below the length.
    fs::resize_file(dir / "holes", kHoleLength);
    const auto holes = file_extent((dir / "holes").string());
    ASSERT_TRUE(holes);
    EXPECT_EQ(holes->length, kHoleLength);
    EXPECT_LT(holes->stored, kHoleLength);

    // A missing path gives an empty result rather than zero counts.
    EXPECT_FALSE(file_extent((dir / "missing").string()));
}

TEST(CreateDirectories, MakesEveryMissingFolderAndTellsWhetherOneIsThere) {
    test::TempDir dir;
    // Three missing levels are made at once from one string with "/" inside.
    const std::string nested = (dir / "a/b/c").string();
    EXPECT_EQ(create_directories(nested), std::nullopt);
    EXPECT_TRUE(is_directory(nested));
    EXPECT_EQ(create_directories(nested), std::nullopt) << "a folder that is there already counts";
    test::write_file(dir / "file", "");
    // An existing file at the path, or on the way to it, is an error, and the file is not turned
    // into a folder.
    EXPECT_NE(create_directories((dir / "file").string()), std::nullopt);
    EXPECT_NE(create_directories((dir / "file/below").string()), std::nullopt);
    EXPECT_FALSE(is_directory((dir / "file").string()));
}

TEST(ResolvedPath, FollowsLinksToWhatTheyName) {
    test::TempDir dir;
    fs::create_directories(dir / "data");
    test::write_file(dir / "data" / "users.json", "[]");
    // Makes a link to a folder, a link to a file, and a link to nothing.
    fs::create_directory_symlink(dir / "data", dir / "folder-link");
    fs::create_symlink(dir / "data" / "users.json", dir / "file-link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    const auto data = resolved_path((dir / "data").string());
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(resolved_path((dir / "folder-link").string()), data);
    // A link to a file resolves to the folder's resolved spelling plus "/users.json".
    EXPECT_EQ(resolved_path((dir / "file-link").string()), *data + "/users.json");
    // A folder link, "..", and "." combined must still reach the same folder.
    EXPECT_EQ(resolved_path((dir / "folder-link/../data/.").string()), data);
    // A dangling link resolves to nullopt, as a missing entry does.
    EXPECT_EQ(resolved_path((dir / "dangling").string()), std::nullopt);
}

// The engines write through a link at their target, so a start must see the link itself.
TEST(ExaminePath, ALinkIsSeenAsALinkOrFollowedAsAsked) {
    test::TempDir dir;
    test::write_file(dir / "token.txt", "t");
    fs::create_symlink(dir / "token.txt", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    const FoundEntry token = examine_path((dir / "token.txt").string(), LastLink::Keep);
    ASSERT_EQ(token.found, Found::Entry);
    // With Keep a link is reported as Found::Link, even a dangling one. With Follow it takes its
    // target's identity, and a dangling one is Missing.
    EXPECT_EQ(examine_path((dir / "link").string(), LastLink::Keep).found, Found::Link);
    EXPECT_EQ(examine_path((dir / "link").string(), LastLink::Follow).identity, token.identity);
    EXPECT_EQ(examine_path((dir / "dangling").string(), LastLink::Keep).found, Found::Link);
    EXPECT_EQ(examine_path((dir / "dangling").string(), LastLink::Follow).found, Found::Missing);
}

TEST(CurrentDirectory, IsTheWorkingDirectory) {
    // The layer's working directory must match std::filesystem's string spelling exactly.
    EXPECT_EQ(current_directory(), fs::current_path().string());
}

}  // namespace
}  // namespace qvk::platform
