// The Child of a spawn: exit codes, waiting, handing over to the reaper, ending its tree by
// force, and the gentle stop of a whole tree.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <unistd.h>

#include "platform/linux/native.h"
#include "platform/process.h"
#include "support/poll.h"
#include "support/print_case.h"
#include "support/process_group.h"
#include "support/temp_dir.h"

namespace qvk::platform {
namespace {

using test::PrintTo;

using namespace std::chrono_literals;

// Spawns real sh, sleep and printf processes through spawn and checks what Child reports and does
// to them. wait and try_wait give the exit code once, and after that the Child owns nothing.
// release and destruction hand a running process on, so it is reaped without the test waiting.
// With own_process_tree the spawned pid names a process group, and end_by_force, end_tree_at_exit
// and stop_tree_gently are judged by whether that group's members are gone. Helpers poll /proc and
// files because the processes end on their own time.
Child spawn_ok(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options = {}) {
    auto spawned = spawn(program, args, options);
    if (auto* error = std::get_if<std::string>(&spawned)) ADD_FAILURE() << program << ": " << *error;
    return std::get<Child>(std::move(spawned));
}

// Whether the process is still there, zombie or not.
bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// A /proc entry stays while a zombie waits to be reaped, so its vanishing means the process was
// also reaped.
bool wait_process_gone(pid_t pid) { return test::poll_until([&] { return !process_exists(pid); }, 10s, 20ms); }

// Waits until the file exists, as a started script writes it.
bool wait_file(const std::filesystem::path& path) {
    // Scripts write a file once their background child is started, so the tests can count group
    // members without racing the start.
    return test::poll_until([&] { return std::filesystem::exists(path); }, 10s, 20ms);
}

struct ExitCase {
    const char* name;
    const char* script;
    int code;
};

class ChildExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ChildExit, WaitReportsTheExitCode) {
    Child child = spawn_ok("sh", {"-c", GetParam().script});
    // Only after wait returns does the Child stop owning the process.
    EXPECT_TRUE(child.owns_process());
    EXPECT_EQ(child.wait(), GetParam().code);
    EXPECT_FALSE(child.owns_process());
    EXPECT_EQ(child.wait(), -1) << "nothing left to wait for";
}

// Death by a signal is reported as 128 plus the signal number, here 128 + SIGKILL.
INSTANTIATE_TEST_SUITE_P(Child, ChildExit,
                         ::testing::Values(ExitCase{"zero", "exit 0", 0}, ExitCase{"status", "exit 7", 7},
                                           ExitCase{"ended_by_signal", "kill -KILL $$", 128 + SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// try_wait asked until it reports the exit; nullopt at the limit.
std::optional<int> poll_exit(Child& child) {
    std::optional<int> code;
    // Asks every 10 ms for up to 10 s; code keeps the last answer, so it is nullopt if the process
    // never ended.
    test::poll_until([&] { return (code = child.try_wait()).has_value(); }, 10s, 10ms);
    return code;
}

TEST(Child, TryWaitNeverBlocksAndReportsTheEndOnce) {
    Child child = spawn_ok("sh", {"-c", "sleep 0.2; exit 4"});
    // The shell sleeps 0.2 s first, so an immediate try_wait must return at once with nothing.
    EXPECT_EQ(child.try_wait(), std::nullopt);
    EXPECT_EQ(poll_exit(child), 4);
    EXPECT_FALSE(child.owns_process());
}

TEST(Child, CapturedOutputArrivesOnItsPipe) {
    SpawnOptions options;
    options.capture_stdout = true;
    Child child = spawn_ok("printf", {"piped"}, options);
    const Child::Process* process = Native::process(child);
    ASSERT_NE(process, nullptr);
    // Only stdout was captured, so there is an out pipe and no err pipe.
    ASSERT_GE(process->out_fd, 0);
    EXPECT_LT(process->err_fd, 0);
    char buf[16];
    ssize_t n = ::read(process->out_fd, buf, sizeof buf);
    // A read that fails or finds nothing gives an empty string instead of a negative length.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "piped");
    EXPECT_EQ(child.wait(), 0);
}

TEST(Child, ReleasedProcessRunsOnAndLeavesNoZombie) {
    Child child = spawn_ok("sleep", {"0.3"});
    const pid_t pid = Native::pid(child);
    child.release();
    EXPECT_FALSE(child.owns_process());
    // sleep lasts 0.3 s, so it must still be running right after release.
    EXPECT_TRUE(process_exists(pid)) << "release does not stop the process";
    EXPECT_TRUE(wait_process_gone(pid)) << "reaped once it ends";
}

TEST(Child, DestroyingAnOwnerReleasesItsProcess) {
    pid_t pid = -1;
    {
        Child child = spawn_ok("sleep", {"0.3"});
        pid = Native::pid(child);
    }
    // The block's end destroyed the Child, yet the process runs on and is reaped later, as with
    // release.
    EXPECT_TRUE(process_exists(pid));
    EXPECT_TRUE(wait_process_gone(pid));
}

TEST(Child, MovedChildOwnsTheProcessAlone) {
    Child first = spawn_ok("sh", {"-c", "exit 5"});
    Child second = std::move(first);
    // The moved-from Child owns nothing, and only the target can wait.
    EXPECT_FALSE(first.owns_process());
    EXPECT_EQ(second.wait(), 5);
}

TEST(Child, EndByForceReachesEveryProcessOfTheTree) {
    test::TempDir dir;
    SpawnOptions options;
    options.own_process_tree = true;
    // The started file is written after sleep 60 is put in the background, so once it exists the
    // group holds sh and sleep.
    Child child = spawn_ok("sh", {"-c", "sleep 60 & echo started > '" + (dir / "started").string() + "'; wait"}, options);
    // With own_process_tree the child's pid is also its group id.
    const pid_t group = Native::pid(child);
    EXPECT_TRUE(wait_file(dir / "started"));
    EXPECT_EQ(test::live_group_members(group).size(), 2u);
    child.end_by_force();
    // The exit is reported as kExitEndedByForce, not as a signal code.
    EXPECT_EQ(child.wait(), kExitEndedByForce);
    EXPECT_TRUE(test::wait_group_gone(group)) << "the sleeping child went with its group";
}

struct TreeAtExitCase {
    const char* name;
    bool end_tree_at_exit;
    bool blocking_wait;
};

class TreeAtExit : public ::testing::TestWithParam<TreeAtExitCase> {};

// The child exits at once and leaves what it started running, as a killed engine script does.
TEST_P(TreeAtExit, WhatTheChildStartedGoesWithItsExitOnlyWhenAskedFor) {
    const auto& c = GetParam();
    test::TempDir dir;
    const std::string pid_file = (dir / "left.pid").string();
    SpawnOptions options;
    options.own_process_tree = true;
    options.end_tree_at_exit = c.end_tree_at_exit;
    // sh records the background sleep's pid and exits at once with 3, leaving sleep in the group.
    Child child = spawn_ok("sh", {"-c", "sleep 60 & echo $! > '" + pid_file + "'; exit 3"}, options);
    const pid_t group = Native::pid(child);
    // Both try_wait, through poll_exit, and wait must end the tree when asked.
    EXPECT_EQ(c.blocking_wait ? child.wait() : poll_exit(child), 3);
    if (c.end_tree_at_exit) {
        EXPECT_TRUE(test::wait_group_gone(group));
    } else {
        // Without end_tree_at_exit only the recorded sleep remains, and the test kills the group
        // itself so the sleep does not outlive it.
        EXPECT_EQ(test::live_group_members(group), std::vector<pid_t>{std::stoi(test::read_file(pid_file))});
        ::kill(-group, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(Child, TreeAtExit,
                         ::testing::Values(TreeAtExitCase{"try_wait_ends_the_tree", true, false},
                                           TreeAtExitCase{"wait_ends_the_tree", true, true},
                                           TreeAtExitCase{"tree_left_running_by_default", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An engine stand-in: sh with a child of its own, both in the group the spawn makes.
Child start_group(const test::TempDir& dir, const std::string& on_term) {
    // The TERM trap is set before sleep starts, and sh loops in short sleeps so it can run the
    // trap between them.
    test::write_file(dir / "engine.sh", "trap '" + on_term + "' TERM\n"
                                        "sleep 60 &\n"
                                        "echo started > '" + (dir / "started").string() + "'\n"
                                        "while :; do sleep 0.05; done\n");
    SpawnOptions options;
    options.own_process_tree = true;
    Child child = spawn_ok("sh", {(dir / "engine.sh").string()}, options);
    EXPECT_TRUE(wait_file(dir / "started"));
    return child;
}

TEST(StopTreeGently, TermLetsTheEngineSaveItsStateBeforeItEnds) {
    test::TempDir dir;
    const std::string saved = (dir / "saved").string();
    Child engine = start_group(dir, "echo saved > " + saved + "; exit 0");
    const pid_t group = Native::pid(engine);
    // stop_tree_gently takes the Child by value and gets 3 s for the group to end after TERM.
    stop_tree_gently(std::move(engine), 3s);
    // The sleeping child dies of the same SIGTERM; the handler runs in sh.
    EXPECT_TRUE(test::wait_group_gone(group));
    // The saved file shows the handler ran before the group ended.
    EXPECT_EQ(test::read_file(saved), "saved\n");
}

TEST(StopTreeGently, AGroupThatIgnoresTermIsKilledAfterTheGrace) {
    test::TempDir dir;
    // An empty trap makes sh ignore TERM, and the sleep started after it inherits that, so the
    // group must be killed once the 500 ms grace runs out.
    Child engine = start_group(dir, "");
    const pid_t group = Native::pid(engine);
    stop_tree_gently(std::move(engine), 500ms);
    EXPECT_TRUE(test::wait_group_gone(group));
}

}  // namespace
}  // namespace qvk::platform
