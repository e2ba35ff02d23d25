// Sampler cycles against a model-server stub on a port of the test's own (or nothing listening there).
#include <gtest/gtest.h>

#include <memory>

#include "support/print_case.h"
#include "support/reply_bytes.h"
#include "support/scoped_env.h"
#include "panel/answers.h"
#include "panel/monitor.h"
#include "platform/clock.h"
#include "support/model_server_stub.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

using test::PrintTo;
using test::StubAnswer;

// Drives sampler_cycle one cycle at a time against a ModelServerStub on a port the fixture picks,
// then reads the shared ModelServerStatus and SnapshotHistory it updates. A cycle probes /health
// and asks /v1/models only after a good health answer. The tests pin down that failures count only
// in a row, that ok turns false at the third, that the last model is kept, and that history keeps
// the newest 300 snapshots oldest first. first_model_id is also checked directly on parsed model
// lists.
const StubAnswer kHealthy = StubAnswer::json(R"({"status":"ok"})");
// Text that is not JSON makes fetch_json give none, so a probe answered with it counts as failed.
const StubAnswer kBroken = StubAnswer::text("not json");

class Sampler : public ::testing::Test {
protected:
    // The fake nvidia-smi prints nothing: cycles stay quick and need no GPU.
    test::ScopedEnv path_{"PATH", test::path_with_first(test::kFakeBin)};
    Shared<ModelServerStatus> status_ = Shared<ModelServerStatus>::make();
    Shared<SnapshotHistory> history_ = Shared<SnapshotHistory>::make(new_history());

    // Other panels of the test run probe 8008 too; a port of our own keeps their probes out.
    const std::uint16_t port_ = test::free_port();

    // Runs one cycle with a one-second probe limit and returns a copy of the status taken under
    // its lock.
    ModelServerStatus cycle() {
        // A probe limit of a second: a silent stub is waited out quickly.
        sampler_cycle(status_, history_, port_, std::chrono::seconds(1));
        return *status_.lock();
    }
    // History holds each snapshot as JSON text, so an entry is parsed back before its keys are
    // read.
    Json snapshot(std::size_t i) const { return *parse_json(history_.lock()->at(i)); }
    std::size_t kept() const { return history_.lock()->size(); }

    // The default model answer is empty text, which is not JSON, so the model stays as it was
    // unless a test gives a list.
    std::unique_ptr<test::ModelServerStub> server(StubAnswer health, StubAnswer models = StubAnswer::text("")) {
        auto stub = std::make_unique<test::ModelServerStub>(port_);
        stub->answer("/health", std::move(health));
        stub->answer("/v1/models", std::move(models));
        return stub;
    }
};

// A fresh status starts ok; the first two failures only raise fail_count, and the third turns ok
// false.
TEST_F(Sampler, NoServerTurnsOkFalseOnTheThirdFailure) {
    for (std::uint32_t expected_fails : {1u, 2u}) {
        ModelServerStatus s = cycle();
        EXPECT_EQ(s.fail_count, expected_fails);
        EXPECT_TRUE(s.ok);
    }
    ModelServerStatus s = cycle();
    EXPECT_EQ(s.fail_count, 3u);
    EXPECT_FALSE(s.ok);
    ASSERT_EQ(kept(), 3u);
    EXPECT_EQ(snapshot(1)["llama_ok"], true);
    EXPECT_EQ(snapshot(2)["llama_ok"], false) << "the snapshot shows the status after its own cycle's probe";
}

TEST_F(Sampler, FailuresCountOnlyInARow) {
    auto stub = server(kBroken);
    std::vector<std::uint32_t> fails;
    // Two failures, a success, then two failures: the success resets the count, so it never
    // reaches three and ok stays true.
    for (const StubAnswer& health : {kBroken, kBroken, kHealthy, kBroken, kBroken}) {
        stub->answer("/health", health);
        ModelServerStatus s = cycle();
        EXPECT_TRUE(s.ok);
        fails.push_back(s.fail_count);
    }
    EXPECT_EQ(fails, (std::vector<std::uint32_t>{1, 2, 0, 1, 2}));
    EXPECT_EQ(stub->requests("/v1/models"), 1) << "the model list is asked only after a good health probe";
}

// With two failures already counted, a JSON body counts as a good probe even with status 500, so
// the count drops to zero.
TEST_F(Sampler, HealthJsonWithErrorStatusCountsAsSuccess) {
    *status_.lock() = ModelServerStatus{"", 2, true};
    auto stub = server(StubAnswer::json(R"({"error":"loading"})", 500));
    ModelServerStatus s = cycle();
    EXPECT_EQ(s.fail_count, 0u);
    EXPECT_TRUE(s.ok);
}

// With seven failures and ok false beforehand, one good probe clears both, and that cycle's
// snapshot already shows ok.
TEST_F(Sampler, SuccessAfterDownRestoresOk) {
    *status_.lock() = ModelServerStatus{"m", 7, false};
    auto stub = server(kHealthy);
    ModelServerStatus s = cycle();
    EXPECT_EQ(s.fail_count, 0u);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(snapshot(0)["llama_ok"], true);
}

TEST_F(Sampler, HealthAcceptedButNeverAnsweredCountsAsFailure) {
    auto stub = server(StubAnswer::silent());
    // The stub accepts but never answers, so the probe runs into its one-second limit and counts
    // as a failure.
    ModelServerStatus s = cycle();
    EXPECT_EQ(s.fail_count, 1u);
    EXPECT_EQ(stub->requests("/v1/models"), 0);
}

TEST_F(Sampler, FailedModelListLeavesModelUnchanged) {
    auto stub = server(kHealthy, kBroken);
    ModelServerStatus s = cycle();
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.fail_count, 0u);
    // The broken model list leaves the model at its previous value, here the empty one of a fresh
    // status.
    EXPECT_EQ(s.model, "");
    EXPECT_EQ(stub->requests("/v1/models"), 1);
}

TEST_F(Sampler, ServerThatGoesAwayKeepsItsLastModel) {
    {
        auto stub = server(kHealthy, StubAnswer::json(R"({"data":[{"id":"qwen-7b"},{"id":"llama-3"}]})"));
        // Leaving the block destroys the stub, so the following cycles find nothing on the port.
        EXPECT_EQ(cycle().model, "qwen-7b");
    }
    cycle();
    cycle();
    ModelServerStatus s = cycle();
    // Three failed cycles turn ok false, but neither the status, the fourth snapshot nor the
    // health answer loses the model.
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.model, "qwen-7b");
    EXPECT_EQ(snapshot(3)["llama_model"], "qwen-7b");
    EXPECT_EQ(dump_json(handle_health(status_).body), R"({"model":"qwen-7b","ok":false})");
}

TEST_F(Sampler, RingKeepsTheNewest300OldestFirst) {
    // Neither curl nor nvidia-smi: every probe fails at once, which keeps 301 cycles quick.
    test::TempDir empty;
    // PATH becomes an empty directory, so neither curl nor nvidia-smi can be started.
    path_.set(empty.str());
    std::uint64_t second = 0;
    // Each clock read returns the next second, starting at 1, and the ts values below show one
    // read per cycle.
    platform::set_unix_seconds_source([&second] { return ++second; });
    for (int i = 0; i < 300; ++i) cycle();
    EXPECT_EQ(kept(), 300u);
    EXPECT_EQ(snapshot(0)["ts"], 1u);
    // The 301st cycle pushes out the oldest snapshot, whose ts was 1.
    cycle();
    // The source is replaced before any ASSERT can return early, so later tests never see this
    // counting clock.
    platform::set_unix_seconds_source({});
    ASSERT_EQ(kept(), 300u);
    EXPECT_EQ(snapshot(0)["ts"], 2u) << "the former second-oldest is now at the front";
    EXPECT_EQ(snapshot(299)["ts"], 301u);

    HandlerReply reply = handle_history(history_);
    // wire_body gives the bytes the reply would send, and they must parse to the 300 snapshots,
    // oldest first.
    const std::string body = test::wire_body(reply);
    auto parsed = parse_json(body);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->size(), 300u);
    EXPECT_EQ((*parsed)[0]["ts"], 2u);
    EXPECT_EQ((*parsed)[299]["ts"], 301u);
    EXPECT_EQ(dump_json(*parsed), body) << "the joined texts are the bytes of the dumped array";
}

struct ModelListCase {
    const char* name;
    const char* answer;
    std::optional<std::string> id;
};

class ModelId : public ::testing::TestWithParam<ModelListCase> {};

TEST_P(ModelId, OnlyAStringIdOfTheFirstModelCounts) {
    // Only a string id on the first element of data counts, and an empty string is kept. A number,
    // a first element that is not an object, a missing or non-array data, or an answer that is not
    // an object gives none, even when a later element has a string id.
    EXPECT_EQ(first_model_id(*parse_json(GetParam().answer)), GetParam().id);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ModelId,
    ::testing::Values(ModelListCase{"first_of_several", R"({"data":[{"id":"a"},{"id":"b"}]})", "a"},
                      ModelListCase{"empty_id_counts", R"({"data":[{"id":""}]})", ""},
                      ModelListCase{"empty_data", R"({"data":[]})", std::nullopt},
                      ModelListCase{"numeric_id", R"({"data":[{"id":7},{"id":"b"}]})", std::nullopt},
                      ModelListCase{"first_not_object", R"({"data":["a",{"id":"b"}]})", std::nullopt},
                      ModelListCase{"data_not_array", R"({"data":{"id":"a"}})", std::nullopt},
                      ModelListCase{"no_data", R"({"models":[{"id":"a"}]})", std::nullopt},
                      ModelListCase{"not_object", R"([{"id":"a"}])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sampler, ModelListAnswerThroughTheProbe) {
    *status_.lock() = ModelServerStatus{"old", 0, true};
    auto stub = server(kHealthy, StubAnswer::json(R"({"data":[{"id":7}]})"));
    // A numeric id gives no model, so the old one stays.
    EXPECT_EQ(cycle().model, "old");
    stub->answer("/v1/models", StubAnswer::json(R"({"data":[{"id":""}]})", 503));
    // The 503 status does not matter; the empty string id replaces the model.
    EXPECT_EQ(cycle().model, "");
}

}  // namespace
}  // namespace qvk
