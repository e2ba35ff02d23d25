/*
 * Tests choose_data_dir. A preferred path is used only when it resolves to a directory, with
 * symlinks followed; otherwise the working directory is returned. The result is "." when that
 * directory no longer exists, and a name that is not UTF-8 comes back with the bad byte replaced.
 * The fixture builds a directory, a file and three symlinks in a temp dir and moves into its work
 * subdirectory, because the fallback depends on the working directory.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "panel/data_dir.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

// Runs each case from a working directory of its own and restores the test's afterwards.
class ChooseDataDir : public testing::Test {
protected:
    // Every entry below exists before any case runs; the dangling link points at a name that is
    // never created.
    void SetUp() override {
        previous_ = fs::current_path();
        fs::create_directory(dir_ / "work");
        fs::current_path(dir_ / "work");
        fs::create_directory(dir_ / "qvk-dir");
        test::write_file(dir_ / "qvk-file", "not a directory");
        fs::create_directory_symlink(dir_ / "qvk-dir", dir_ / "link-to-dir");
        fs::create_symlink(dir_ / "qvk-file", dir_ / "link-to-file");
        fs::create_symlink(dir_ / "gone", dir_ / "dangling-link");
    }
    // The working directory is process-wide, so it must be put back or later tests would run
    // inside a removed temp dir.
    void TearDown() override { fs::current_path(previous_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::string work() const { return (dir_ / "work").string(); }

    test::TempDir dir_;
    fs::path previous_;
};

TEST_F(ChooseDataDir, PrefersTheDirectoryElseTheWorkingDirectory) {
    struct Case {
        const char* preferred;
        bool chosen;
    };
    // For example link-to-file resolves to a regular file, so its expected result is work(), not
    // the link's own path.
    const Case cases[] = {
        {"qvk-dir", true},
        {"link-to-dir", true},
        {"qvk-file", false},
        {"link-to-file", false},
        {"dangling-link", false},
        {"missing", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_data_dir(path(c.preferred)), c.chosen ? path(c.preferred) : work()) << c.preferred;
    }
}

TEST_F(ChooseDataDir, GoneWorkingDirectoryGivesDot) {
    fs::create_directory(dir_ / "doomed");
    fs::current_path(dir_ / "doomed");
    // Removing the directory while it is current leaves the process in a working directory that no
    // longer exists.
    fs::remove(dir_ / "doomed");
    EXPECT_EQ(choose_data_dir(path("missing")), ".");
}

TEST_F(ChooseDataDir, WorkingDirectoryNameThatIsNotUtf8IsDecodedLossily) {
    fs::create_directory(dir_ / "bad\xff");
    fs::current_path(dir_ / "bad\xff");
    // The 0xFF byte is not valid UTF-8 and is expected as EF BF BD, the UTF-8 encoding of U+FFFD.
    EXPECT_EQ(choose_data_dir(path("missing")), path("bad\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace qvk
