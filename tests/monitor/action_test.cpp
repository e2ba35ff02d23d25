// The control action: who may ask, what is refused, and the command that really runs
// (fake lxc, docker and sudo on PATH record their arguments).
#include <gtest/gtest.h>

#include <filesystem>

#include "support/print_case.h"
#include "support/scoped_env.h"
#include "panel/action.h"
#include "panel/router.h"
#include "platform/clock.h"
#include "text/unicode_upper.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

using test::PrintTo;
using test::ScopedEnv;

// The fixed clock that the fixture installs; every session expiry below is relative to it.
constexpr std::uint64_t kNow = 1'700'000'000;
// The live session expires at kNow + 1 and the ending one at kNow. Together with the
// session_at_its_expiry_second case, this pins the rule: a session counts only while now is before
// its expiry.
const std::string kLiveSession(64, 'a');
const std::string kEndingSession(64, 'b');
const std::string kToken = "s3cret-token";

// The body expected for every refused authorisation; kMissing is the body for an authorised
// request whose action or name is absent or not a string.
constexpr const char* kNotAuthorised = R"({"error":"未登录或会话已过期"})";
constexpr const char* kMissing = R"({"error":"缺少 action 或 name 参数"})";
// An empty JSON array is the whole success reply; the command's output does not appear in it.
constexpr const char* kDone = "[]";

// The fake lxc, docker and sudo found first on PATH write their program name and arguments, one
// per line, to FAKE_ACTION_ARGS. The optional variables change their exit code, their stderr and
// (in the timeout test) a sleep.
class ControlAction : public ::testing::Test {
protected:
    ControlAction() {
        platform::set_unix_seconds_source([] { return kNow; });
        auth_.token = kToken;
        auth_.sessions.add(kLiveSession, kNow + 1);
        auth_.sessions.add(kEndingSession, kNow);
    }
    ~ControlAction() override { platform::set_unix_seconds_source({}); }

    // The raw text goes through parse_body first, so a body that is not JSON still reaches the
    // handler. The cases show it yields 400 kMissing in no-login mode and 403 otherwise.
    HandlerReply act(const std::string& body, const std::string& session = "") {
        return handle_action(auth_, session, parse_body(body));
    }
    // The recorded program name and arguments, one per line; "" when nothing ran.
    std::string recorded() const {
        return std::filesystem::exists(dir_ / "args") ? test::read_file(dir_ / "args") : "";
    }

    // dir_ must be declared before args_, because members are initialised in declaration order and
    // args_ builds its path from dir_.
    test::TempDir dir_;
    ScopedEnv path_{"PATH", test::path_with_first(test::kActionBin)};
    ScopedEnv args_{"FAKE_ACTION_ARGS", (dir_ / "args").string()};
    // Unset by default so every test starts from the same environment. Tests opt in with set().
    ScopedEnv no_auth_{"QVK_NO_AUTH", std::nullopt};
    ScopedEnv exit_{"FAKE_ACTION_EXIT", std::nullopt};
    ScopedEnv stderr_{"FAKE_ACTION_STDERR", std::nullopt};
    AuthState auth_;
};

// Compares the serialised body, so key order and escaping must match byte for byte.
void expect_reply(const HandlerReply& reply, int status, const std::string& body) {
    EXPECT_EQ(reply.status_code, status);
    EXPECT_EQ(dump_json(reply.body), body);
    EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
}

// no_auth is the value of QVK_NO_AUTH (nullopt unsets it), token_txt is the configured token, and
// session is the session id passed to the handler.
struct AuthCase {
    const char* name;
    std::optional<std::string> no_auth;
    std::string token_txt;
    std::string body;
    std::string session;
    int status;
    const char* expected;
};

class Authorisation : public ControlAction, public ::testing::WithParamInterface<AuthCase> {};

// Each refused case must run nothing; only a 200 runs the fake lxc with start web.
TEST_P(Authorisation, DecidesBeforeTheBodyIsRead) {
    const AuthCase& c = GetParam();
    no_auth_.set(c.no_auth);
    auth_.token = c.token_txt;
    expect_reply(act(c.body, c.session), c.status, c.expected);
    EXPECT_EQ(recorded(), c.status == 200 ? "lxc\nstart\nweb\n" : "");
}

// The fields without braces, so a token field can be put in front of them.
const std::string kStartWeb = R"("action":"start","name":"web")";

// Only the exact value "1" turns on no-login mode. The token must match in full, with case and
// length. An empty configured token never matches, even an empty one sent. A non-string token
// counts as empty, so a numeric 5 does not match "5". The last case shows that authorisation is
// decided before the body is judged: 403, not 400.
INSTANTIATE_TEST_SUITE_P(
    Requests, Authorisation,
    ::testing::Values(
        AuthCase{"no_login_mode_empty_body", "1", kToken, "{}", "", 400, kMissing},
        AuthCase{"no_login_mode_body_not_json", "1", kToken, "{oops", "", 400, kMissing},
        AuthCase{"no_login_mode", "1", kToken, "{" + kStartWeb + "}", "", 200, kDone},
        AuthCase{"no_login_value_true", "true", kToken, "{" + kStartWeb + "}", "", 403, kNotAuthorised},
        AuthCase{"no_login_value_with_blank", "1 ", kToken, "{" + kStartWeb + "}", "", 403, kNotAuthorised},
        AuthCase{"token_matches", std::nullopt, kToken, R"({"token":"s3cret-token",)" + kStartWeb + "}", "", 200, kDone},
        AuthCase{"token_differs", std::nullopt, kToken, R"({"token":"s3cret-tokeN",)" + kStartWeb + "}", "", 403,
                 kNotAuthorised},
        AuthCase{"token_prefix", std::nullopt, kToken, R"({"token":"s3cret",)" + kStartWeb + "}", "", 403, kNotAuthorised},
        AuthCase{"empty_token_never_matches_missing_token_txt", std::nullopt, "", R"({"token":"",)" + kStartWeb + "}", "",
                 403, kNotAuthorised},
        AuthCase{"numeric_token_counts_as_empty", std::nullopt, "5", R"({"token":5,)" + kStartWeb + "}", "", 403,
                 kNotAuthorised},
        AuthCase{"object_token_counts_as_empty", std::nullopt, kToken, R"({"token":{},)" + kStartWeb + "}", "", 403,
                 kNotAuthorised},
        AuthCase{"live_session", std::nullopt, kToken, "{" + kStartWeb + "}", kLiveSession, 200, kDone},
        AuthCase{"session_at_its_expiry_second", std::nullopt, kToken, "{" + kStartWeb + "}", kEndingSession, 403,
                 kNotAuthorised},
        AuthCase{"unknown_session", std::nullopt, kToken, "{" + kStartWeb + "}", std::string(64, 'c'), 403, kNotAuthorised},
        AuthCase{"unauthorised_with_bad_body", std::nullopt, kToken, "not json", "", 403, kNotAuthorised}),
    [](const auto& info) { return std::string(info.param.name); });

// At kNow - 1 the ending session's expiry (kNow) still lies ahead, so the same session refused at
// kNow is accepted here.
TEST_F(ControlAction, SessionIsLiveUpToTheSecondBeforeItsExpiry) {
    platform::set_unix_seconds_source([] { return kNow - 1; });
    expect_reply(act("{" + kStartWeb + "}", kEndingSession), 200, kDone);
}

// No-login mode, so these tests pass authorisation and reach the checks on the body.
class Authorised : public ControlAction {
protected:
    Authorised() { no_auth_.set("1"); }
};

// An empty action, a non-string name, a missing key and an array body each give the same kMissing
// reply.
TEST_F(Authorised, MissingActionOrNameIsRefused) {
    for (const char* body : {R"({"action":"","name":"web"})", R"({"action":"start","name":7})", R"({"action":"start"})",
                             R"({"name":"web"})", R"(["start","web"])"}) {
        expect_reply(act(body), 400, kMissing);
    }
    EXPECT_EQ(recorded(), "");
}

struct TargetCase {
    const char* name;
    const char* body;
    const char* ran;
};

class Targets : public Authorised, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(Targets, EngineSelectsTheCommand) {
    expect_reply(act(GetParam().body), 200, kDone);
    EXPECT_EQ(recorded(), GetParam().ran);
}

// The engine is compared after full Unicode uppercasing, so "ſervice" becomes "SERVICE". Service
// and llama both run sudo -n systemctl <action> llama-server and ignore the name. Any other engine
// that is not docker, including a number, an empty string or an unknown name, falls back to lxc.
INSTANTIATE_TEST_SUITE_P(
    Engines, Targets,
    ::testing::Values(TargetCase{"default_lxc", R"({"action":"start","name":"web"})", "lxc\nstart\nweb\n"},
                      TargetCase{"docker_any_case", R"({"action":"stop","name":"db_1.x-y","engine":"docker"})",
                                 "docker\nstop\ndb_1.x-y\n"},
                      TargetCase{"numeric_engine_is_lxc", R"({"action":"restart","name":"web","engine":5})",
                                 "lxc\nrestart\nweb\n"},
                      TargetCase{"empty_engine_is_lxc", R"({"action":"start","name":"web","engine":""})",
                                 "lxc\nstart\nweb\n"},
                      TargetCase{"unknown_engine_is_lxc", R"({"action":"start","name":"web","engine":"podman"})",
                                 "lxc\nstart\nweb\n"},
                      TargetCase{"service", R"({"action":"restart","name":"x","engine":"Service"})",
                                 "sudo\n-n\nsystemctl\nrestart\nllama-server\n"},
                      TargetCase{"llama", R"({"action":"stop","name":"x","engine":"llama"})",
                                 "sudo\n-n\nsystemctl\nstop\nllama-server\n"},
                      TargetCase{"full_case_mapping_long_s", R"({"action":"start","name":"x","engine":"ſervice"})",
                                 "sudo\n-n\nsystemctl\nstart\nllama-server\n"},
                      TargetCase{"service_ignores_name", R"({"action":"start","name":"--force; rm","engine":"SERVICE"})",
                                 "sudo\n-n\nsystemctl\nstart\nllama-server\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The action is compared case-sensitively, so "Start" is refused. The action is checked even for
// the service engine, whose name is ignored, and the refusal quotes it as sent.
TEST_F(Authorised, UnsupportedActionIsRefusedWithoutRunning) {
    expect_reply(act(R"({"action":"reboot","name":"web"})"), 400, R"({"error":"不支持的操作：reboot"})");
    expect_reply(act(R"({"action":"Start","name":"web"})"), 400, R"({"error":"不支持的操作：Start"})");
    expect_reply(act(R"({"action":"--help","name":"x","engine":"service"})"), 400, R"({"error":"不支持的操作：--help"})");
    EXPECT_EQ(recorded(), "");
}

TEST_F(Authorised, NameThatIsNoPlainContainerNameIsRefusedWithoutRunning) {
    // The names refused start with '-', '.' or '_', or contain a space, ';', '/', a newline or
    // non-ASCII text. "db_1.x-y" in the engine cases shows that dots, underscores and hyphens
    // after the first character pass.
    for (const std::string name : {"-rf", "../etc", ".hidden", "_x", "a b", "web;reboot", "名字", "a/b", "x\n"}) {
        Json body = {{"action", "start"}, {"name", name}, {"engine", "docker"}};
        // The expected body is built with dump_json, so the control character in "x\n" is escaped
        // the same way as in the reply.
        expect_reply(handle_action(auth_, "", body), 400, dump_json(Json{{"error", "名称不合法：" + name}}));
    }
    EXPECT_EQ(recorded(), "");
}

// The reply quotes the last stderr line that is not blank; the trailing empty and whitespace-only
// lines are skipped. The command is echoed as its words joined by spaces.
TEST_F(Authorised, NonZeroExitReportsTheLastErrorLine) {
    exit_.set("1");
    stderr_.set("Starting web\nError: not found: web\n\n  \n");
    expect_reply(act(R"({"action":"start","name":"web"})"), 400,
                 R"({"error":"执行失败：lxc start web（Error: not found: web）"})");
}

TEST_F(Authorised, NonZeroExitWithoutErrorTextReportsTheCode) {
    exit_.set("3");
    expect_reply(act(R"({"action":"stop","name":"web","engine":"docker"})"), 400,
                 R"({"error":"执行失败：docker stop web（退出码 3）"})");
}

TEST_F(Authorised, PasswordPromptOfSudoIsAFailureNotSuccess) {
    exit_.set("1");
    stderr_.set("sudo: a password is required\n");
    expect_reply(act(R"({"action":"restart","name":"x","engine":"service"})"), 400,
                 R"({"error":"执行失败：sudo -n systemctl restart llama-server（sudo: a password is required）"})");
}

// PATH holds only the empty temp dir, so lxc cannot be started, and the reply carries the start
// error in place of an exit code.
TEST_F(Authorised, MissingProgramReportsTheStartError) {
    path_.set(dir_.str());
    expect_reply(act(R"({"action":"start","name":"web"})"), 400,
                 R"({"error":"执行失败：lxc start web（No such file or directory (os error 2)）"})");
}

// The fake sleeps 120 s against a 300 ms limit, passed straight to run_control_command, so the
// kill happens long before the sleep would end.
TEST_F(Authorised, CommandPastTheLimitIsKilledAndReportedAsTimeout) {
    ScopedEnv sleep("FAKE_ACTION_SLEEP", "120");
    expect_reply(run_control_command({"lxc", "start", "web"}, std::chrono::milliseconds(300)), 400,
                 R"({"error":"执行失败：lxc start web（超时）"})");
}

// Full mapping can lengthen text: "ß" becomes "SS", so "straße" grows by one character.
TEST(UnicodeUpper, FullCaseMapping) {
    EXPECT_EQ(unicode_upper("docker"), "DOCKER");
    EXPECT_EQ(unicode_upper("straße"), "STRASSE");
    EXPECT_EQ(unicode_upper("ſervice"), "SERVICE");
    EXPECT_EQ(unicode_upper(""), "");
}

}  // namespace
}  // namespace qvk
