// The first start of qvk-panel in an empty data directory, and the start after it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/first_run_support.h"
#include "panel/auth.h"
#include "support/panel_process.h"
#include "support/print_case.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

using test::admin_login_status;
using test::kCreatedLine;
using test::password_in;
using test::PrintTo;
using test::working_dir_is_data_dir;

// Keeps the 07777 permission bits so the result compares directly with perms(0600).
std::filesystem::perms mode_of(const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

TEST(FirstStart, CreatesTheAdministratorWhosePasswordSignsIn) {
    // When /opt/qvk exists the panel works there and never touches the temporary directory, so
    // nothing here could be checked.
    if (!working_dir_is_data_dir()) GTEST_SKIP() << "/opt/qvk is the data directory";
    test::TempDir dir;
    // Resolved path, because the expected log line is built from it and must match the path the
    // panel prints.
    const auto data_dir = std::filesystem::canonical(dir.path());
    const auto users = data_dir / "users.json";
    const auto note = data_dir / "初始口令.txt";

    std::string password;
    {
        auto panel = test::start_panel(dir.str(), {{"QVK_NO_AUTH", std::nullopt}});
        EXPECT_NE(panel.process->log().find(std::string(kCreatedLine) + note.string() + "\n"), std::string::npos)
            << panel.process->log();
        ASSERT_TRUE(std::filesystem::exists(users));
        // 97 bytes: the 30 characters up to the hash's opening quote, 64 hex digits, then the
        // closing quote, brace and bracket.
        EXPECT_EQ(std::filesystem::file_size(users), 97u);
        // Both the hash file and the note with the password stay readable and writable by the
        // owner only.
        EXPECT_EQ(mode_of(users), std::filesystem::perms(0600));
        EXPECT_EQ(mode_of(note), std::filesystem::perms(0600));

        password = password_in(test::read_file(note));
        // password_in gives "" when the note has no password line, so this also fails on a note
        // without one.
        ASSERT_EQ(password.size(), 12u);
        EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos) << password;
        // The stored hash is hex_digest of the password alone, unsalted, in a single-account
        // array.
        EXPECT_EQ(test::read_file(users), R"([{"name":"admin","pass_hash":")" + hex_digest(password) + R"("}])");
        EXPECT_EQ(admin_login_status(panel.port, password), 200);
        // One extra character is refused, so the whole password is compared.
        EXPECT_EQ(admin_login_status(panel.port, password + "x"), 401);
    }

    // Saved after the first panel's scope ended, so the second start can be checked for leaving
    // both files byte for byte.
    const std::string users_bytes = test::read_file(users);
    const std::string note_bytes = test::read_file(note);
    auto again = test::start_panel(dir.str(), {{"QVK_NO_AUTH", std::nullopt}});
    EXPECT_EQ(again.process->log().find(std::string(kCreatedLine)), std::string::npos) << again.process->log();
    EXPECT_EQ(test::read_file(users), users_bytes);
    EXPECT_EQ(test::read_file(note), note_bytes);
    EXPECT_EQ(admin_login_status(again.port, password), 200);
}

// users.json once came first, so a note that could not be written lost the password for good.
TEST(FirstStart, FolderAtTheNotesPlaceLeavesNoUsersJsonUntilTheNoteCanBeWritten) {
    if (!working_dir_is_data_dir()) GTEST_SKIP() << "/opt/qvk is the data directory";
    test::TempDir dir;
    const auto data_dir = std::filesystem::canonical(dir.path());
    const auto note = data_dir / "初始口令.txt";
    // A directory at the note's path makes writing the note fail with "Is a directory" (os error
    // 21), which the expected log quotes.
    std::filesystem::create_directory(note);
    {
        auto panel = test::start_panel(dir.str(), {{"QVK_NO_AUTH", std::nullopt}});
        // The whole log is compared: the note's failure is the only auth line, and no creation
        // line appears.
        EXPECT_EQ(panel.process->log(), "[auth] 无法写入初始口令文件 " + note.string() +
                                            "：Is a directory (os error 21)，未创建管理员账号，下次启动时再试\n"
                                            "[http] listening on 127.0.0.1:" + std::to_string(panel.port) + "\n");
        // No users.json while the note can't be written: the note is written before the accounts.
        EXPECT_FALSE(std::filesystem::exists(data_dir / "users.json"));
        // With no account at all, any password is refused.
        EXPECT_EQ(admin_login_status(panel.port, "anything"), 401);
    }
    // Without the folder the next start can write the note and so create the administrator.
    std::filesystem::remove(note);
    auto again = test::start_panel(dir.str(), {{"QVK_NO_AUTH", std::nullopt}});
    EXPECT_NE(again.process->log().find(std::string(kCreatedLine) + note.string() + "\n"), std::string::npos)
        << again.process->log();
    const std::string password = password_in(test::read_file(note));
    ASSERT_EQ(password.size(), 12u);
    EXPECT_EQ(test::read_file(data_dir / "users.json"),
              R"([{"name":"admin","pass_hash":")" + hex_digest(password) + R"("}])");
    EXPECT_EQ(admin_login_status(again.port, password), 200);
}

// Each start once made an administrator of its own: the note held one password, the other
// panel knew another.
TEST(FirstStart, TwoPanelsStartingTogetherShareOneAdministratorWhosePasswordIsTheNotes) {
    if (!working_dir_is_data_dir()) GTEST_SKIP() << "/opt/qvk is the data directory";
    // Ten rounds in fresh directories, since a race between two starts need not show in one.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test::TempDir dir;
        std::vector<std::pair<std::uint16_t, std::unique_ptr<test::PanelProcess>>> panels;
        for (int i = 0; i < 2; ++i) {
            // Both panels share one data directory but each listens on a port of its own.
            const std::uint16_t port = test::free_port();
            panels.emplace_back(port, std::make_unique<test::PanelProcess>(test::PanelOptions{
                                          dir.str(), {{"QVK_NO_AUTH", std::nullopt}, {"QVK_BIND", std::nullopt},
                                                      {"QVK_HOST", std::nullopt}, {"QVK_PORT", std::to_string(port)}}}));
        }
        // In the logs the auth lines come before the listening line, so once both listen their
        // first-start work is done and the files can be read.
        for (auto& [port, panel] : panels) ASSERT_TRUE(panel->wait_for_log("[http] listening on")) << panel->log();

        const std::string password = password_in(test::read_file(dir / "初始口令.txt"));
        ASSERT_EQ(password.size(), 12u);
        EXPECT_EQ(test::read_file(dir / "users.json"), R"([{"name":"admin","pass_hash":")" + hex_digest(password) + R"("}])");
        // Both panels accept the note's password, so the panel that did not create the account
        // uses the one the other wrote.
        for (auto& [port, panel] : panels) EXPECT_EQ(admin_login_status(port, password), 200) << panel->log();
        std::size_t created = 0;
        // Exactly one creation line over both logs: only one start made the administrator.
        for (auto& [port, panel] : panels) created += panel->log().find(std::string(kCreatedLine)) != std::string::npos;
        EXPECT_EQ(created, 1u);
    }
}

struct FifoCase {
    const char* name;
    const char* file;
    // The log must contain this text somewhere; it need not be the whole log.
    std::string_view log_line;  // the accounts' line in the log
};

class FifoInTheDataDir : public ::testing::TestWithParam<FifoCase> {};

// open() of a FIFO waits for a writer: the panel once never listened.
TEST_P(FifoInTheDataDir, IsNoFileAndThePanelListens) {
    if (!working_dir_is_data_dir()) GTEST_SKIP() << "/opt/qvk is the data directory";
    const auto& c = GetParam();
    test::TempDir dir;
    // Opening a FIFO for reading blocks until a writer appears; no writer ever comes, so the
    // five-second wait below fails if the panel opens it.
    ASSERT_EQ(::mkfifo((dir / c.file).c_str(), 0600), 0);
    test::PanelOptions options{dir.str(), {{"QVK_BIND", "127.0.0.1:0"}, {"QVK_NO_AUTH", std::nullopt}}};
    test::PanelProcess panel(options);
    ASSERT_TRUE(panel.wait_for_log("[http] listening on", std::chrono::seconds(5))) << panel.log();
    EXPECT_NE(panel.log().find(c.log_line), std::string::npos) << panel.log();
    // The FIFO is still there afterwards, not replaced by a regular file.
    EXPECT_EQ(std::filesystem::status(dir / c.file).type(), std::filesystem::file_type::fifo);
}

// users.json as a FIFO is logged as failing to parse; token.txt as a FIFO still lets the
// administrator be created.
INSTANTIATE_TEST_SUITE_P(Cases, FifoInTheDataDir,
                         ::testing::Values(FifoCase{"users_json_fails_to_parse", "users.json", "[auth] users.json 解析失败\n"},
                                           FifoCase{"token_txt_is_the_empty_token", "token.txt", kCreatedLine}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FirstStart, UnreadableUsersJsonOfAnotherEncodingIsKept) {
    if (!working_dir_is_data_dir()) GTEST_SKIP() << "/opt/qvk is the data directory";
    test::TempDir dir;
    // Byte 0xE9 on its own is not valid UTF-8, so the file can't be read as UTF-8 JSON.
    const std::string latin1 = "[{\"name\":\"caf\xE9\",\"pass_hash\":\"h\"}]";
    test::write_file(dir / "users.json", latin1);
    auto panel = test::start_panel(dir.str(), {{"QVK_NO_AUTH", std::nullopt}});
    EXPECT_NE(panel.process->log().find("[auth] users.json 解析失败\n"), std::string::npos) << panel.process->log();
    // The file stays as it was and no note appears: a users.json that fails to parse leads to no
    // new administrator.
    EXPECT_EQ(test::read_file(dir / "users.json"), latin1);
    EXPECT_FALSE(std::filesystem::exists(dir / "初始口令.txt"));
}

constexpr uid_t kUnprivileged = 65534;  // nobody

// As root every file can be read, so the panel runs as an unprivileged user who owns the data
// directory but may only write its users.json.
TEST(FirstStart, UsersJsonThatCannotBeReadIsKeptAndNoAdministratorIsMade) {
    if (!working_dir_is_data_dir()) GTEST_SKIP() << "/opt/qvk is the data directory";
    test::TempDir dir;
    const auto users = dir / "users.json";
    const std::string accounts = R"([{"name":"alice","pass_hash":")" + hex_digest("right") + R"("}])";
    test::write_file(users, accounts);
    // 0200: the owner may write the file but not read it.
    std::filesystem::permissions(users, std::filesystem::perms(0200));

    test::PanelOptions options{dir.str(), {{"QVK_BIND", "127.0.0.1:0"}, {"QVK_NO_AUTH", std::nullopt}}};
    // Root reads any file, so the directory and file are given to 65534 and the panel runs through
    // setpriv with that user and group and no extra groups, which makes the missing read bit
    // count.
    if (::geteuid() == 0) {
        for (const auto& path : {dir.path(), users}) ASSERT_EQ(::chown(path.c_str(), kUnprivileged, kUnprivileged), 0);
        options.binary = "/usr/bin/setpriv";
        options.args = {"--reuid=" + std::to_string(kUnprivileged), "--regid=" + std::to_string(kUnprivileged),
                        "--clear-groups", QVK_PANEL_BINARY};
    }
    test::PanelProcess panel(options);
    ASSERT_TRUE(panel.wait_for_log("[http] listening on")) << panel.log();
    // The whole log is compared: a parse failure and the listening line, nothing about creating an
    // administrator.
    EXPECT_EQ(panel.log(), "[auth] users.json 解析失败\n[http] listening on 127.0.0.1:0\n");

    // Read permission is given back so this process can compare the contents even when it is not
    // root.
    std::filesystem::permissions(users, std::filesystem::perms(0600));
    EXPECT_EQ(test::read_file(users), accounts);
    EXPECT_FALSE(std::filesystem::exists(dir / "初始口令.txt"));
}

// A child process that holds an exclusive flock on path, as the given user, until it is destroyed.
class FlockHolder {
public:
    // The pipe lets the constructor return only once the child holds the lock; if pipe or fork
    // fails, held_ stays false.
    FlockHolder(const std::filesystem::path& path, uid_t user) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // The group is set before the user, since once the user is unprivileged setgid would
            // be refused; the same number serves as both ids.
            if (user != ::geteuid() && (::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(1);
            // A directory is opened read-only with O_DIRECTORY so flock locks the folder itself;
            // any other path is opened, created with 0644 when missing.
            const int fd = std::filesystem::is_directory(path) ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY)
                                                               : ::open(path.c_str(), O_RDONLY | O_CREAT, 0644);
            // On any failure the child exits without writing, so the parent's read sees end of
            // file and held_ stays false.
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            (void)!::write(ready[1], "x", 1);
            // The child waits for ever, keeping the descriptor and its lock open until the
            // destructor's SIGKILL.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        // True only when the child wrote its one byte, i.e. after flock succeeded.
        held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    // Killing and reaping the child closes its descriptor, which releases the lock before the next
    // start.
    ~FlockHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Not copyable: a copy would kill and wait for the same child twice.
    FlockHolder(const FlockHolder&) = delete;
    FlockHolder& operator=(const FlockHolder&) = delete;
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

struct HeldLockCase {
    const char* name;
    const char* locked;  // relative to the data directory; "" for the folder itself
    // The holder runs as 65534, which needs root to switch to.
    bool another_account;
    // Whether the first start gives up creating the administrator and logs the directory as busy.
    bool waits_in_vain;
};

class FirstStartLockHeld : public ::testing::TestWithParam<HeldLockCase> {};

// Whoever could read the folder could hold its flock, and the first start waited with it for ever.
TEST_P(FirstStartLockHeld, ListensWithinFifteenSecondsAndTheNextStartMakesTheAdministrator) {
    if (!working_dir_is_data_dir()) GTEST_SKIP() << "/opt/qvk is the data directory";
    const auto& c = GetParam();
    // Switching the holder to another account needs root.
    if (c.another_account && ::geteuid() != 0) GTEST_SKIP() << "another account needs root";
    test::TempDir dir;
    const auto data_dir = std::filesystem::canonical(dir.path());
    // 0755 lets the other account open the folder read-only and so flock it.
    std::filesystem::permissions(data_dir, std::filesystem::perms(0755));
    const test::PanelOptions options{dir.str(), {{"QVK_BIND", "127.0.0.1:0"}, {"QVK_NO_AUTH", std::nullopt}}};
    {
        // For "" the path ends in a separator and names the folder itself, which the holder opens
        // as a directory.
        FlockHolder holder(data_dir / c.locked, c.another_account ? kUnprivileged : ::geteuid());
        ASSERT_TRUE(holder.held());
        test::PanelProcess panel(options);
        // The panel must listen within fifteen seconds even while the lock is held.
        ASSERT_TRUE(panel.wait_for_log("[http] listening on", std::chrono::seconds(15))) << panel.log();
        const std::string busy = "[auth] 数据目录 " + data_dir.string() + " 正被别的进程占用，未创建管理员账号，下次启动时再试\n";
        // With the lock file held, the first start logs the busy line, listens and writes neither
        // file.
        if (c.waits_in_vain) {
            EXPECT_EQ(panel.log(), busy + "[http] listening on 127.0.0.1:0\n");
            EXPECT_FALSE(std::filesystem::exists(data_dir / "users.json"));
            EXPECT_FALSE(std::filesystem::exists(data_dir / "初始口令.txt"));
        } else {
            // A flock on the folder by a read-only account does not stop the administrator being
            // made.
            EXPECT_NE(panel.log().find(kCreatedLine), std::string::npos) << panel.log();
            EXPECT_TRUE(std::filesystem::exists(data_dir / "users.json"));
        }
    }
    // The holder is gone by now, so its lock is released.
    test::PanelProcess again(options);
    ASSERT_TRUE(again.wait_for_log("[http] listening on", std::chrono::seconds(15))) << again.log();
    EXPECT_EQ(again.log().find("正被别的进程占用"), std::string::npos) << again.log();
    EXPECT_EQ(password_in(test::read_file(data_dir / "初始口令.txt")).size(), 12u);
    std::vector<std::string> names;
    // Exactly these two names must remain, so no lock file stays behind, not even the one the
    // holder created.
    for (const auto& entry : std::filesystem::directory_iterator(data_dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"users.json", "初始口令.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Holders, FirstStartLockHeld,
    ::testing::Values(HeldLockCase{"TheFolderByAnAccountThatMayOnlyReadIt", "", true, false},
                      HeldLockCase{"TheLockFileByAnotherProcess", ".qvk-first-start.lock", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvk
