// The read-only answers: state, health, history, logs and the current user.
#include <gtest/gtest.h>

#include <regex>

#include "support/print_case.h"
#include "support/scoped_env.h"
#include "support/reply_bytes.h"
#include "panel/action.h"
#include "panel/answers.h"
#include "panel/state.h"

namespace qvk {
namespace {

using test::PrintTo;
using test::wire_body;

void expect_json_ok(const HandlerReply& reply) {
    EXPECT_EQ(reply.status_code, 200);
    EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
}

// Before any probe, the model status reads as healthy with an empty model name, unlike the fault
// test's down form, where ok is false.
TEST(ReadOnlyAnswers, InitialRecordsAnswerEmptyHistoryAndHealthyStatus) {
    PanelState state = make_panel_state(AuthState{});
    HandlerReply history = handle_history(state.history);
    HandlerReply health = handle_health(state.model_status);
    expect_json_ok(history);
    expect_json_ok(health);
    EXPECT_EQ(wire_body(history), "[]");
    EXPECT_EQ(wire_body(health), R"({"model":"","ok":true})");
}

// push takes text that is already serialised. The reply joins the texts with commas inside
// brackets, oldest first, without parsing them again, so 50.0 keeps its form.
TEST(ReadOnlyAnswers, HistoryIsTheKeptTextsJoinedOldestFirst) {
    auto history = Shared<SnapshotHistory>::make(new_history());
    Json first = {{"host", "主机"}, {"ts", 1}};
    Json second = {{"disk", Json::array({50.0})}, {"ts", 2}};
    history.lock()->push(dump_json(first));
    history.lock()->push(dump_json(second));
    HandlerReply reply = handle_history(history);
    expect_json_ok(reply);
    EXPECT_EQ(wire_body(reply), R"([{"host":"主机","ts":1},{"disk":[50.0],"ts":2}])");
    EXPECT_EQ(history.lock()->size(), 2u) << "answering leaves the ring unchanged";
}

// The status fields "qwen" and false come back as llama_model and llama_ok; the 3 does not appear
// in the answer.
TEST(ReadOnlyAnswers, StateBuildsAFreshSnapshotFromTheStatus) {
    test::ScopedEnv path("PATH", test::path_with_first(test::kFakeBin));
    auto status = Shared<ModelServerStatus>::make(ModelServerStatus{"qwen", 3, false});
    HandlerReply reply = handle_state(status);
    expect_json_ok(reply);
    // Every key by name, in the order they go out; the fixed values byte for byte (no GPU: the
    // fake nvidia-smi prints nothing), this machine's readings and the clock by their form.
    static const std::regex kStateAnswer(
        R"(\{"cores":\d+,"disk":\[[^\[\]]*\],"envs":\[\],"gpu_procs":\[\],"gpus":\[\],"host":"(?:[^"\\]|\\.)*",)"
        R"("lan_ip":"","llama_model":"qwen","llama_ok":false,"load":\[\],"mem":\{[^{}]*\},"ts":\d+,"vpn_ip":""\})");
    // Only the form of the answer is checked: cores, ts and the disk and mem contents vary with
    // the machine and the clock.
    const std::string bytes = wire_body(reply);
    EXPECT_TRUE(std::regex_match(bytes, kStateAnswer)) << bytes;
}

TEST(ReadOnlyAnswers, LogsAreAlwaysEmpty) {
    HandlerReply reply = handle_logs();
    expect_json_ok(reply);
    EXPECT_EQ(wire_body(reply), "[]");
}

struct NoAuthCase {
    const char* name;
    std::optional<std::string> value;
    const char* expected;
};

constexpr const char* kSignedIn = R"({"noauth":false,"ok":true})";

class CurrentUser : public ::testing::TestWithParam<NoAuthCase> {};

// no_login_mode() must agree with the reply: it is true exactly when the answer is not the
// signed-in one.
TEST_P(CurrentUser, OnlyExactlyOneIsNoLoginMode) {
    test::ScopedEnv no_auth("QVK_NO_AUTH", GetParam().value);
    HandlerReply reply = handle_me();
    expect_json_ok(reply);
    EXPECT_EQ(wire_body(reply), GetParam().expected);
    EXPECT_EQ(no_login_mode(), std::string(GetParam().expected) != kSignedIn);
}

// Only the exact string "1" counts. "11", a leading or trailing blank, "true" and a 1 followed by
// an invalid UTF-8 byte all read as signed in.
INSTANTIATE_TEST_SUITE_P(
    NoAuthValues, CurrentUser,
    ::testing::Values(NoAuthCase{"unset", std::nullopt, kSignedIn}, NoAuthCase{"empty", "", kSignedIn},
                      NoAuthCase{"zero", "0", kSignedIn}, NoAuthCase{"true", "true", kSignedIn},
                      NoAuthCase{"eleven", "11", kSignedIn}, NoAuthCase{"blank_before", " 1", kSignedIn},
                      NoAuthCase{"blank_after", "1 ", kSignedIn}, NoAuthCase{"invalid_utf8", "1\xff", kSignedIn},
                      NoAuthCase{"exactly_one", "1", R"({"noauth":true,"ok":true,"user":"本机用户"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The variable is read anew on each call, so changing it between requests changes the next answer.
TEST(CurrentUserChange, ReadAnewAtEveryRequest) {
    test::ScopedEnv no_auth("QVK_NO_AUTH", "1");
    EXPECT_EQ(wire_body(handle_me()), R"({"noauth":true,"ok":true,"user":"本机用户"})");
    no_auth.set("0");
    EXPECT_EQ(wire_body(handle_me()), kSignedIn);
}

}  // namespace
}  // namespace qvk
