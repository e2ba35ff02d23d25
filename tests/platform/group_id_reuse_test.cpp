// The gentle stop's kill after the grace, when the group it stops has emptied and its id has
// passed to a new group. Run in a process-id namespace of its own, where the test can hand
// the freed id to the next process it starts.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/env.h"
#include "platform/linux/native.h"
#include "platform/process.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace qvk::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = 10s;

Child spawn_tree(const std::string& program, const std::vector<std::string>& args) {
    SpawnOptions options;
    options.own_process_tree = true;
    auto spawned = spawn(program, args, options);
    if (auto* error = std::get_if<std::string>(&spawned)) ADD_FAILURE() << program << ": " << *error;
    return std::get<Child>(std::move(spawned));
}

// Whether a process (id > 0) or a process group (id < 0) of that id exists, zombies included.
bool exists(pid_t id) { return ::kill(id, 0) == 0 || errno != ESRCH; }

std::string status_line(const std::string& name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) return line;
    }
    return "";
}

TEST(StopTreeGently, NoKillReachesTheNewGroupThatTookTheEmptiedGroupsId) {
    if (!get_env("QVK_OWN_PIDS")) GTEST_SKIP() << "needs a process-id namespace of its own (tests/own_pids.sh, root)";
    test::TempDir dir;
    const std::string go = (dir / "go").string();
    const std::string started = (dir / "started").string();
    // The leader ends at the request to stop; the process it started stays deaf to it and ends
    // when told to, well within the grace.
    Child engine = spawn_tree("sh", {"-c", "trap 'exit 0' TERM\n"
                                           "(trap '' TERM; while [ ! -e '" + go + "' ]; do sleep 0.01; done) &\n"
                                           "echo started > '" + started + "'\n"
                                           "while :; do sleep 0.05; done\n"});
    const pid_t group = Native::pid(engine);
    ASSERT_TRUE(test::poll_until([&] { return std::filesystem::exists(started); }, 30s, 10ms));
    // A thread of its own first, so that what a sanitizer starts with the first thread is counted.
    std::thread([] {}).join();
    const std::string threads = status_line("Threads");

    stop_tree_gently(std::move(engine), kGrace);
    ASSERT_TRUE(test::poll_until([&] { return !exists(group); }, 30s, 10ms)) << "the leader is reaped";
    ASSERT_TRUE(exists(-group)) << "the deaf process keeps the group";
    test::write_file(go, "");
    ASSERT_TRUE(test::poll_until([&] { return !exists(-group); }, 30s, std::chrono::milliseconds(1)));

    std::ofstream("/proc/sys/kernel/ns_last_pid") << group - 1 << std::flush;
    Child stranger = spawn_tree("sleep", {"600"});
    ASSERT_EQ(Native::pid(stranger), group) << "the new group did not get the freed id";

    // The stop is over once its threads have ended.
    EXPECT_TRUE(test::poll_until([&] { return status_line("Threads") == threads; }, kGrace + 30s, 20ms));
    EXPECT_EQ(stranger.try_wait(), std::nullopt) << "the new group was killed";
    if (stranger.owns_process()) {
        stranger.end_by_force();
        EXPECT_EQ(stranger.wait(), kExitEndedByForce);
    }
}

}  // namespace
}  // namespace qvk::platform
