// Stopping an engine's process group: gently first, by force only when it stays.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "download_support.h"
#include "platform/linux/native.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

using namespace std::chrono_literals;

// An engine stand-in: sh with a child of its own, both in the group the spawn makes.
platform::Child start_group(const test::TempDir& dir, const std::string& on_term) {
    test::write_file(dir / "engine.sh", "trap '" + on_term + "' TERM\n"
                                        "sleep 60 &\n"
                                        "echo started > '" + (dir / "started").string() + "'\n"
                                        "while :; do sleep 0.05; done\n");
    platform::SpawnOptions options;
    options.own_process_tree = true;
    auto spawned = platform::spawn("sh", {(dir / "engine.sh").string()}, options);
    EXPECT_TRUE(std::holds_alternative<platform::Child>(spawned));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(dir / "started") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    return std::move(std::get<platform::Child>(spawned));
}

TEST(StopGroupGently, TermLetsTheEngineSaveItsStateBeforeItEnds) {
    test::TempDir dir;
    const std::string saved = (dir / "saved").string();
    platform::Child engine = start_group(dir, "echo saved > " + saved + "; exit 0");
    const pid_t group = platform::Native::pid(engine);
    platform::stop_tree_gently(std::move(engine), 3s);
    // The sleeping child dies of the same SIGTERM; the handler runs in sh.
    EXPECT_TRUE(test::wait_group_gone(group));
    EXPECT_EQ(test::read_file(saved), "saved\n");
}

TEST(StopGroupGently, AGroupThatIgnoresTermIsKilledAfterTheGrace) {
    test::TempDir dir;
    platform::Child engine = start_group(dir, "");
    const pid_t group = platform::Native::pid(engine);
    platform::stop_tree_gently(std::move(engine), 1s);
    EXPECT_TRUE(test::wait_group_gone(group));
}

}  // namespace
}  // namespace qvk
