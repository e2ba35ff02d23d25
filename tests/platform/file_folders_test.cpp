// Files and folders through the platform layer, with names outside ASCII.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <vector>

#include "platform/file.h"
#include "temp_folder.h"

namespace qvk::platform {
namespace {

using ::testing::HasSubstr;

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
    EXPECT_TRUE(create_directories(folder));
    EXPECT_TRUE(is_directory(folder));
    EXPECT_TRUE(create_directories(folder));  // already there
    EXPECT_EQ(names_in(temp / "数据目录"), (std::vector<std::string>{"下载"}));
}

TEST(Files, ChineseNameIsWrittenReplacedAndRead) {
    test::TempFolder temp;
    const std::string note = temp / "初始口令.txt";
    ASSERT_EQ(replace_file(note, "first", FileMode::OwnerOnly), std::nullopt);
    const std::string bytes = "口令：" + std::string(5000, 'x') + "\n";
    ASSERT_EQ(replace_file(note, bytes), std::nullopt);
    const FileContents contents = read_whole_file(note);
    EXPECT_EQ(contents.status, FileStatus::Read);
    EXPECT_EQ(contents.bytes, bytes);
    EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"初始口令.txt"}));

    const auto extent = file_extent(note);
    ASSERT_TRUE(extent.has_value());
    EXPECT_EQ(extent->length, bytes.size());
    EXPECT_EQ(extent->stored, bytes.size());
}

TEST(Files, WhatCannotBeDoneIsToldAndLeavesNothingBehind) {
    test::TempFolder temp;
    ASSERT_EQ(replace_file(temp / "文件", "x"), std::nullopt);
    ASSERT_TRUE(create_directories(temp / "目录"));
    ASSERT_EQ(replace_file(temp / "目录/里面", "kept"), std::nullopt);

    EXPECT_EQ(read_whole_file(temp / "没有").status, FileStatus::Missing);
    EXPECT_EQ(read_whole_file(temp / "没有/文件").status, FileStatus::Missing);
    EXPECT_EQ(read_whole_file(temp / "文件/里面").status, FileStatus::Missing);
    const FileContents folder = read_whole_file(temp / "目录");
    EXPECT_EQ(folder.status, FileStatus::Unreadable);
    EXPECT_THAT(folder.error, HasSubstr("(os error "));

    EXPECT_EQ(file_extent(temp / "没有"), std::nullopt);
    EXPECT_FALSE(create_directories(temp / "文件/下面"));
    const auto into_missing = replace_file(temp / "没有/文件", "bytes");
    ASSERT_TRUE(into_missing.has_value());
    EXPECT_THAT(*into_missing, HasSubstr("(os error "));
    EXPECT_TRUE(replace_file(temp / "目录", "bytes").has_value());

    EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"文件", "目录"}));
    EXPECT_EQ(read_whole_file(temp / "目录/里面").bytes, "kept");
}

TEST(Files, DeviceIsNoFileToRead) {
#ifdef _WIN32
    const std::string device = "NUL";
#else
    const std::string device = "/dev/null";
#endif
    const FileContents contents = read_whole_file(device);
    EXPECT_EQ(contents.status, FileStatus::Unreadable);
    EXPECT_THAT(contents.error, HasSubstr("(os error "));
}

TEST(Files, WorkingDirectoryIsAFolder) {
    const auto folder = current_directory();
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(is_directory(*folder));
}

}  // namespace
}  // namespace qvk::platform
