// Files and folders through the platform layer, with names outside ASCII.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "platform/file.h"
#include "temp_folder.h"

namespace qvk::platform {
namespace {

using ::testing::HasSubstr;

// Lists one folder's entry names through the test helpers as UTF-8 strings, sorted so checks do
// not depend on the order the system gives them.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(test::native_path(folder)))
        names.push_back(test::utf8_path(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Folders, ChineseNamesAreCreatedWithEveryFolderAbove) {
    test::TempFolder temp;
    const std::string folder = temp / "数据目录/下载/模型";
    EXPECT_FALSE(is_directory(folder));
    // Three levels are missing, so each must be made. The second call shows that a folder already
    // there is no error.
    EXPECT_EQ(create_directories(folder), std::nullopt);
    EXPECT_TRUE(is_directory(folder));
    EXPECT_EQ(create_directories(folder), std::nullopt);  // already there
    // The top folder holds only the one child, so nothing stray was made on the way down.
    EXPECT_EQ(names_in(temp / "数据目录"), (std::vector<std::string>{"下载"}));
}

TEST(Files, ChineseNameIsWrittenReplacedAndRead) {
    test::TempFolder temp;
    const std::string note = temp / "初始口令.txt";
    // The first write makes the file owner-only. The second replaces it with the default mode and
    // over 5000 bytes of mixed text, and the read must return exactly those bytes.
    ASSERT_EQ(replace_file(note, "first", FileMode::OwnerOnly), std::nullopt);
    const std::string bytes = "口令：" + std::string(5000, 'x') + "\n";
    ASSERT_EQ(replace_file(note, bytes), std::nullopt);
    const FileContents contents = read_whole_file(note);
    EXPECT_EQ(contents.status, FileStatus::Read);
    EXPECT_EQ(contents.bytes, bytes);
    // Only the target's name is left, so no temporary file stays beside it.
    EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"初始口令.txt"}));

    // For a file written in full, both the logical length and the stored bytes equal the byte
    // count.
    const auto extent = file_extent(note);
    ASSERT_TRUE(extent.has_value());
    EXPECT_EQ(extent->length, bytes.size());
    EXPECT_EQ(extent->stored, bytes.size());
}

// Sets up a file, a folder, and a file inside that folder, then aims each call at a place where it
// cannot succeed.
TEST(Files, WhatCannotBeDoneIsToldAndLeavesNothingBehind) {
    test::TempFolder temp;
    ASSERT_EQ(replace_file(temp / "文件", "x"), std::nullopt);
    ASSERT_EQ(create_directories(temp / "目录"), std::nullopt);
    ASSERT_EQ(replace_file(temp / "目录/里面", "kept"), std::nullopt);

    // Missing covers three roads: no entry, a missing folder on the way, and a regular file used
    // as a folder on the way.
    EXPECT_EQ(read_whole_file(temp / "没有").status, FileStatus::Missing);
    EXPECT_EQ(read_whole_file(temp / "没有/文件").status, FileStatus::Missing);
    EXPECT_EQ(read_whole_file(temp / "文件/里面").status, FileStatus::Missing);
    // A folder exists but cannot be read as a file, so it is Unreadable with the system's error,
    // not Missing.
    const FileContents folder = read_whole_file(temp / "目录");
    EXPECT_EQ(folder.status, FileStatus::Unreadable);
    EXPECT_THAT(folder.error, HasSubstr("(os error "));

    EXPECT_EQ(file_extent(temp / "没有"), std::nullopt);
    // A file standing where a folder is needed makes the call fail; it does not count as success.
    const auto below_a_file = create_directories(temp / "文件/下面");
    ASSERT_TRUE(below_a_file.has_value());
    EXPECT_THAT(*below_a_file, HasSubstr("(os error "));
    const auto into_missing = replace_file(temp / "没有/文件", "bytes");
    ASSERT_TRUE(into_missing.has_value());
    EXPECT_THAT(*into_missing, HasSubstr("(os error "));
    // Writing over a folder fails rather than taking the folder's place and losing what it holds.
    EXPECT_TRUE(replace_file(temp / "目录", "bytes").has_value());

    // After every refusal the top folder still holds only the two entries made at the start, and
    // the inner file keeps its bytes.
    EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"文件", "目录"}));
    EXPECT_EQ(read_whole_file(temp / "目录/里面").bytes, "kept");
}

// A download's target is compared with the data directory this way, whichever spelling reached it.
TEST(ResolvedPath, SpellingsOfOneFolderOrFileResolveAlike) {
    test::TempFolder temp;
    ASSERT_EQ(create_directories(temp / "数据/下面"), std::nullopt);
    ASSERT_EQ(replace_file(temp / "数据/users.json", "[]"), std::nullopt);
    // An existing entry resolves to one spelling, with ".." and "." segments and a trailing slash
    // folded away.
    const auto folder = resolved_path(temp / "数据");
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(resolved_path(temp / "数据/下面/.."), folder);
    EXPECT_EQ(resolved_path(temp / "数据/./"), folder);
    // A subfolder must resolve differently from its parent, so the equal results above are not
    // just every path coming out alike.
    EXPECT_NE(resolved_path(temp / "数据/下面"), folder);
    const auto file = resolved_path(temp / "数据/users.json");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(resolved_path(temp / "数据/下面/../users.json"), file);
    // A missing entry or an empty path gives nullopt, not a tidied spelling.
    EXPECT_EQ(resolved_path(temp / "数据/没有"), std::nullopt);
    EXPECT_EQ(resolved_path(""), std::nullopt);
}

// A download's target is told from the panel's own files this way, whichever road reaches it.
TEST(ExaminePath, EveryRoadToOneFileGivesItsIdentity) {
    test::TempFolder temp;
    ASSERT_EQ(create_directories(temp / "数据/下面"), std::nullopt);
    ASSERT_EQ(replace_file(temp / "数据/users.json", "[]"), std::nullopt);
    // A hard link gives the same file a second name in another folder with another extension, and
    // its identity must still match.
    std::filesystem::create_hard_link(test::native_path(temp / "数据/users.json"),
                                      test::native_path(temp / "数据/下面/别名.gguf"));
    const FoundEntry users = examine_path(temp / "数据/users.json", LastLink::Keep);
    ASSERT_EQ(users.found, Found::Entry);
    const FoundEntry folder = examine_path(temp / "数据", LastLink::Follow);
    ASSERT_EQ(folder.found, Found::Entry);
    // The folder and the file must differ, so that the matching identities below mean something.
    EXPECT_NE(folder.identity, users.identity);

    EXPECT_EQ(examine_path(temp / "数据/下面/../users.json", LastLink::Follow).identity, users.identity);
    EXPECT_EQ(examine_path(temp / "数据/下面/别名.gguf", LastLink::Keep).identity, users.identity);
    EXPECT_EQ(examine_path(temp / "数据/./", LastLink::Follow).identity, folder.identity);
    EXPECT_NE(examine_path(temp / "数据/下面", LastLink::Follow).identity, folder.identity);
    // An absent name, a regular file used as a folder on the way, and an empty path are each
    // Missing. The path is printed to tell which case failed.
    for (const std::string& nothing : {temp / "数据/没有", temp / "数据/users.json/x", std::string()})
        EXPECT_EQ(examine_path(nothing, LastLink::Keep).found, Found::Missing) << nothing;
}

TEST(Files, DeviceIsNoFileToRead) {
#ifdef _WIN32
    const std::string device = "NUL";
#else
    const std::string device = "/dev/null";
#endif
    // A device must come back Unreadable with the system's error, not read as an empty file.
    const FileContents contents = read_whole_file(device);
    EXPECT_EQ(contents.status, FileStatus::Unreadable);
    EXPECT_THAT(contents.error, HasSubstr("(os error "));
}

TEST(Files, NewFileIsMadeOnlyWhereNothingIs) {
    test::TempFolder temp;
    const std::string path = temp / "用户.json";
    // A file is made only where no entry is. An existing file or a folder both give Exists, and
    // the first bytes stay.
    EXPECT_EQ(create_new_file(path, "first", FileMode::OwnerOnly).result, NewFile::Created);
    EXPECT_EQ(create_new_file(path, "second").result, NewFile::Exists);
    EXPECT_EQ(read_whole_file(path).bytes, "first");
    ASSERT_EQ(create_directories(temp / "目录"), std::nullopt);
    EXPECT_EQ(create_new_file(temp / "目录", "bytes").result, NewFile::Exists);

    // A missing folder on the way is Failed, not Exists, and carries the system's error.
    const NewFileOutcome into_missing = create_new_file(temp / "没有/文件", "bytes");
    EXPECT_EQ(into_missing.result, NewFile::Failed);
    EXPECT_THAT(into_missing.error, HasSubstr("(os error "));
    // Neither refused call left an entry behind.
    EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"用户.json", "目录"}));
}

TEST(Files, LeftoverTemporaryFilesOfAPathGoAndNothingElse) {
    test::TempFolder temp;
    // Only "." + name + ".tmp-" + digits marks a leftover, so the first two names go, the largest
    // 64-bit value included. An empty digit part, trailing letters, a further suffix, another
    // file's name and a missing leading dot all stay.
    for (const char* name : {".口令.txt.tmp-0", ".口令.txt.tmp-18446744073709551615", "口令.txt", ".口令.txt.tmp-",
                             ".口令.txt.tmp-12x", ".口令.txt.tmp-1.bak", ".其他.txt.tmp-3", "口令.txt.tmp-4"})
        ASSERT_EQ(replace_file(temp / name, "x"), std::nullopt) << name;
    // A folder with a leftover's name must also stay, so only files are removed.
    ASSERT_EQ(create_directories(temp / ".口令.txt.tmp-5"), std::nullopt);

    remove_leftover_temp_files(temp / "口令.txt");
    // The sorted listing keeps the target itself and every near-miss name.
    EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{".其他.txt.tmp-3", ".口令.txt.tmp-", ".口令.txt.tmp-1.bak",
                                                                ".口令.txt.tmp-12x", ".口令.txt.tmp-5", "口令.txt",
                                                                "口令.txt.tmp-4"}));
}

// kLockName is the name handed to lock_folder. kLongWait bounds waits that a passing test never
// uses up.
constexpr std::string_view kLockName = ".锁";
constexpr auto kLongWait = std::chrono::seconds(60);

using Lock = std::variant<FolderLock, FolderBusy, std::string>;

// Reduces a lock_folder result to nullopt when taken, "busy" when the wait ran out, or the error
// text, so one EXPECT_EQ shows which case came back.
std::optional<std::string> lock_error(const Lock& lock) {
    if (const auto* error = std::get_if<std::string>(&lock)) return *error;
    if (std::holds_alternative<FolderBusy>(lock)) return "busy";
    return std::nullopt;
}

// Only a lock that a second taker cannot get while the first holds it keeps two first starts apart.
TEST(FolderLock, IsHeldByOneTakerAtATimeWhateverTheSpelling) {
    test::TempFolder temp;
    ASSERT_EQ(create_directories(temp / "数据/里面"), std::nullopt);
    // Kept in an optional so the test can drop the lock at a chosen moment with reset.
    std::optional<Lock> first(lock_folder(temp / "数据", kLockName, kLongWait));
    ASSERT_EQ(lock_error(*first), std::nullopt);

    // waiting tells the main thread the second thread has begun. first_released is set just before
    // the first lock goes, so the second thread reads true only if it got the lock afterwards.
    std::atomic<bool> waiting{false};
    std::atomic<bool> first_released{false};
    bool second_came_after_the_first = false;
    std::thread second([&] {
        waiting = true;
        // The same folder reached through a subfolder and "..", which must still meet the first
        // lock.
        const auto lock = lock_folder(temp / "数据/里面/..", kLockName, kLongWait);
        EXPECT_EQ(lock_error(lock), std::nullopt);
        second_came_after_the_first = first_released.load();
    });
    // Another folder's lock is free meanwhile.
    EXPECT_EQ(lock_error(lock_folder(temp / "数据/里面", kLockName, kLongWait)), std::nullopt);
    while (!waiting) std::this_thread::yield();
    // Time for a lock that does not hold to let the second taker in.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The flag must be set before reset. The other order could let the second thread take the lock
    // and read false even with a lock that holds.
    first_released = true;
    first.reset();
    second.join();
    // A lock that let the second taker in early, during the sleep, would leave this false.
    EXPECT_TRUE(second_came_after_the_first);
}

// A holder that never lets go must not keep a first start waiting for ever.
TEST(FolderLock, TakerWaitsNoLongerThanAskedAndTheLockLeavesNoFile) {
    test::TempFolder temp;
    ASSERT_EQ(create_directories(temp / "数据"), std::nullopt);
    {
        // Its own scope drops the held lock before the folder is listed.
        const Lock held = lock_folder(temp / "数据", kLockName, kLongWait);
        ASSERT_EQ(lock_error(held), std::nullopt);
        // A 200 ms wait against a held lock must end as FolderBusy, not as an error or a taken
        // lock.
        EXPECT_TRUE(std::holds_alternative<FolderBusy>(
            lock_folder(temp / "数据", kLockName, std::chrono::milliseconds(200))));
    }
    // Once released, the lock leaves no file in the folder and can be taken again at once.
    EXPECT_EQ(names_in(temp / "数据"), std::vector<std::string>{});
    const Lock again = lock_folder(temp / "数据", kLockName, std::chrono::milliseconds(200));
    EXPECT_EQ(lock_error(again), std::nullopt);
}

TEST(FolderLock, MissingFolderIsAnError) {
    test::TempFolder temp;
    // A folder that does not exist gives the system's error text, not FolderBusy.
    const auto lock = lock_folder(temp / "没有", kLockName, kLongWait);
    ASSERT_TRUE(lock_error(lock).has_value());
    EXPECT_THAT(*lock_error(lock), HasSubstr("(os error "));
}

TEST(Files, WorkingDirectoryIsAFolder) {
    // The working directory must come back as a path that is_directory accepts.
    const auto folder = current_directory();
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(is_directory(*folder));
}

}  // namespace
}  // namespace qvk::platform
