// A flood of failed logins under made-up names against a running qvk-panel.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "panel/auth.h"
#include "panel/json.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

const std::string kLockedBody = R"({"error":"尝试次数过多，请 10 分钟后重试"})";

// 1100 made-up names locked with 20 failures each once filled the table of names, and every new
// name then pushed the account's count out: its guesses were never locked.
TEST(PanelLoginFlood, MadeUpNamesStillLetTheAccountLockByItsTwentyFirstGuess) {
    if (std::filesystem::is_directory("/opt/qvk")) GTEST_SKIP() << "/opt/qvk is the data directory";
    test::TempDir dir;
    test::write_file(dir / "users.json", R"([{"name":"alice","pass_hash":")" + hex_digest("right") + R"("}])");
    auto panel = test::start_panel(dir.str(), {{"QVK_NO_AUTH", std::nullopt}});

    // A new forwarded address for every attempt, so that no address reaches its own limit.
    int address = 0;
    auto fail_as = [&](const std::string& name, const std::string& password = "wrong") {
        const std::string from = "X-Forwarded-For: 198.18." + std::to_string(address / 250) + "." +
                                 std::to_string(address % 250);
        ++address;
        Json body{{"username", name}, {"password", password}};
        return test::post(panel.port, "/api/login", dump_json(body), from);
    };
    int flood_failures = 0;
    for (int name = 0; name < 1100; ++name)
        for (int i = 0; i < 20; ++i) flood_failures += fail_as("flood-" + std::to_string(name)).status == 401;
    EXPECT_EQ(flood_failures, 1100 * 20);

    std::vector<int> guesses;
    for (int guess = 0; guess < 40; ++guess) {
        guesses.push_back(fail_as("alice").status);
        EXPECT_EQ(fail_as("new-" + std::to_string(guess)).status, 401);
    }
    EXPECT_EQ(std::count(guesses.begin(), guesses.begin() + 20, 401), 20);
    EXPECT_EQ(std::count(guesses.begin() + 20, guesses.end(), 429), 20);
    auto right = fail_as("alice", "right");
    EXPECT_EQ(right.status, 429);
    EXPECT_EQ(right.body, kLockedBody);
}

}  // namespace
}  // namespace qvk
