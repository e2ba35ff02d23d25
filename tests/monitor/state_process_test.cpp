// qvk-panel as a process, with the fake nvidia-smi on PATH and the model-server stub on 8008:
// the state answer carries this machine's readings and the history grows by itself. The
// model-server port is fixed, so these tests run in a network namespace of their own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <thread>

#include "support/scoped_env.h"
#include "panel/monitor.h"
#include "platform/clock.h"
#include "support/http_client.h"
#include "support/model_server_stub.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

// Starts qvk-panel as a separate process beside a ModelServerStub on kModelServerPort and reads
// its JSON over HTTP. The first test compares /api/state with readings the test takes itself,
// using tolerances for values that move. The second starts the panel through another program with
// a short sampler pause. It then waits for /api/history to fill with snapshots that all carry the
// stub's model and both fixture GPUs. kHistoryPatience bounds that wait.
constexpr std::chrono::seconds kHistoryPatience{30};
// Four cycles this far apart span more than a second, so their whole-second times differ.
constexpr std::chrono::milliseconds kQuickSamplerPause{350};
// history_of_at_least waits for this many snapshots; the three pauses of 350 ms between them add
// up to 1050 ms.
constexpr std::size_t kQuickCycles = 4;

// Each answer must be 200 with the JSON content type, and a body that does not parse becomes a
// null Json so later checks fail instead of reading an empty optional.
Json get_json(std::uint16_t port, const char* target) {
    test::Response response = test::get(port, target);
    EXPECT_EQ(response.status, 200) << target << "\n" << response.raw;
    EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8");
    return parse_json(response.body).value_or(Json());
}

// Polls every 50 ms until the history has count entries or the patience runs out, and returns the
// last answer either way so the caller's assert can report it.
Json history_of_at_least(std::uint16_t port, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + kHistoryPatience;
    Json history;
    while (std::chrono::steady_clock::now() < deadline) {
        history = get_json(port, "/api/history");
        if (history.is_array() && history.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return history;
}

class PanelWithStub : public ::testing::Test {
protected:
    // The stub answers health with JSON and lists one model, so every sampler cycle succeeds.
    PanelWithStub() {
        stub_.answer("/health", test::StubAnswer::json(R"({"status":"ok"})"));
        stub_.answer("/v1/models", test::StubAnswer::json(R"({"data":[{"id":"stub-model"}]})"));
    }

    // qvk-panel itself, or with binary and args another program that runs the panel.
    void start(std::string binary = QVK_PANEL_BINARY, std::vector<std::string> args = {}) {
        // The panel's environment puts test::kFakeBin first on PATH with the two-GPU fixture and
        // leaves out COMPUTERNAME and QVK_NO_AUTH.
        test::PanelOptions options(dir_.str(), {{"PATH", test::path_with_first(test::kFakeBin)},
                                                {"FAKE_NVIDIA_SMI_FILE", std::string(QVK_FIXTURE_DIR) + "/two-gpus.csv"},
                                                {"COMPUTERNAME", std::nullopt},
                                                {"QVK_NO_AUTH", std::nullopt}});
        options.binary = std::move(binary);
        options.args = std::move(args);
        panel_ = test::start_panel(std::move(options));
    }

    test::TempDir dir_;
    // Unset in the test too, so platform::host_name here agrees with the host the panel reports.
    test::ScopedEnv host_{"COMPUTERNAME", std::nullopt};
    // Built with the fixture, so it already listens on the fixed port when start runs the panel.
    test::ModelServerStub stub_{kModelServerPort};
    test::RunningPanel panel_;
};

TEST_F(PanelWithStub, StateCarriesThisMachinesReadings) {
    start();
    // ts must fall between the clock reads taken just before and after the request.
    std::uint64_t before = platform::unix_seconds();
    Json state = get_json(panel_.port, "/api/state");
    std::uint64_t after = platform::unix_seconds();
    ASSERT_TRUE(state.is_object()) << state;

    std::vector<std::string> keys;
    for (const auto& [key, value] : state.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cores", "disk", "envs", "gpu_procs", "gpus", "host", "lan_ip",
                                              "llama_model", "llama_ok", "load", "mem", "ts", "vpn_ip"}));
    EXPECT_EQ(dump_json(state["gpus"]),
              R"([{"index":"0","name":"NVIDIA GeForce RTX 4090","pct":4,"temp":"45","total":24564,"used":1024,"util":"7"},)"
              R"({"index":"1","name":"NVIDIA GeForce RTX 4090","pct":81,"temp":"81","total":24564,"used":20000,"util":"93"}])");
    EXPECT_EQ(state["host"], platform::host_name());
    EXPECT_EQ(state["cores"], platform::processor_count());
    EXPECT_GE(state["ts"].get<std::uint64_t>(), before);
    EXPECT_LE(state["ts"].get<std::uint64_t>(), after);

    // Memory in use and disk fill move between two readings; the totals do not.
    Json mem = memory_json(platform::read_memory());
    EXPECT_EQ(state["mem"]["total_mb"], mem["total_mb"]);
    // Used memory may differ by a tenth of the total, and disk fill by one percentage point.
    EXPECT_NEAR(state["mem"]["used_mb"].get<double>(), mem["used_mb"].get<double>(), mem["total_mb"].get<double>() / 10);
    Json disk = disk_json(platform::read_root_disk());
    ASSERT_EQ(state["disk"].size(), 1u);
    EXPECT_NEAR(state["disk"][0].get<double>(), disk[0].get<double>(), 1.0);
    double hundredths = state["disk"][0].get<double>() * 100;
    // Times 100 the value must be whole, so it has at most two decimals.
    EXPECT_NEAR(hundredths, std::round(hundredths), 1e-6) << "at most two decimals";
}

TEST_F(PanelWithStub, HistoryGrowsWithTheSamplersCycles) {
    // The second argument is the sampler pause in milliseconds, here 350.
    start(QVK_PANEL_WITH_DATA_DIR, {dir_.str(), std::to_string(kQuickSamplerPause.count())});
    Json history = history_of_at_least(panel_.port, kQuickCycles);
    ASSERT_GE(history.size(), kQuickCycles) << panel_.process->log();
    for (std::size_t i = 0; i < history.size(); ++i) {
        const Json& snapshot = history[i];
        EXPECT_EQ(snapshot.size(), 13u);
        EXPECT_EQ(snapshot["llama_ok"], true);
        EXPECT_EQ(snapshot["llama_model"], "stub-model");
        EXPECT_EQ(snapshot["gpus"].size(), 2u);
        if (i > 0) {
            EXPECT_LE(history[i - 1]["ts"].get<std::uint64_t>(), snapshot["ts"].get<std::uint64_t>());
        }
    }
    // Four cycles span more than a second, so the first and last ts differ.
    EXPECT_LT(history.front()["ts"].get<std::uint64_t>(), history.back()["ts"].get<std::uint64_t>());
    EXPECT_EQ(dump_json(get_json(panel_.port, "/api/health")), R"({"model":"stub-model","ok":true})");
}

}  // namespace
}  // namespace qvk
