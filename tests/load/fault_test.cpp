// Faults from outside the panel: each is answered, and the panel goes on.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "load_support.h"
#include "panel/json.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"

namespace qvk::test {
namespace {

using namespace std::chrono_literals;

// The bound on the state request, well above the 30 s the fake nvidia-smi is told to sleep.
constexpr std::chrono::seconds kHungStateWait{60};

TEST(PanelFaults, HungNvidiaSmiGivesAStateAnswerWithoutGpus) {
    TempDir dir;
    RunningPanel panel = start_panel(dir.str(), fixture_env({{"FAKE_NVIDIA_SMI_SLEEP", "30"}}));

    Response state = exchange(panel.port, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kHungStateWait);
    ASSERT_EQ(state.status, 200) << state.raw;
    auto json = parse_json(state.body);
    ASSERT_TRUE(json && json->is_object()) << state.body;
    // A hung GPU query must still give a state answer with an empty gpus array, not an error.
    EXPECT_EQ(json->value("gpus", Json()), Json::array());
    EXPECT_EQ(get(panel.port, "/api/health").status, 200);
}

TEST(PanelFaults, DataDirectoryBelowARegularFileLeavesThePanelAnswering) {
    TempDir dir;
    write_file(dir / "file", "not a directory\n");
    const std::uint16_t port = free_port();
    // The port is chosen here because this binary is started directly, not through start_panel.
    PanelOptions options(dir.str(), fixture_env({{"QVK_PORT", std::to_string(port)}}));
    options.binary = QVK_PANEL_WITH_DATA_DIR;
    // The data directory lies below a regular file, so it can never be created.
    options.args = {(dir / "file" / "data").string()};
    PanelProcess panel(options);
    // The panel must reach listening before its port is probed.
    ASSERT_TRUE(panel.wait_for_log("[http] listening on")) << panel.log();

    Response health = get(port, "/api/health");
    EXPECT_EQ(health.status, 200);
    // With no usable data directory, health still answers, with an empty model.
    EXPECT_EQ(health.body, R"({"model":"","ok":true})");
    EXPECT_EQ(get(port, "/chart.js").status, 200);
}

}  // namespace
}  // namespace qvk::test
