// Matching of method and path, and what each kind of route hands its handler.
#include <stdexcept>
#include <string>
#include <vector>

#include "panel/download_handler.h"
#include "platform/clock.h"
#include "router_fixture.h"
#include "support/print_case.h"
#include "support/temp_dir.h"

namespace qvk::test {
namespace {

using test::PrintTo;

// A request that no route takes. The method and target are sent exactly as given, with no headers.
struct NotFoundCase {
    const char* name;
    const char* method;
    const char* target;
};

class NotFound : public RouterTest, public ::testing::WithParamInterface<NotFoundCase> {};

// Every miss answers 404 with "{}", including a known path under the wrong method, which never
// gets 405.
TEST_P(NotFound, AnswersEmptyObject) {
    expect_reply(send(request(GetParam().method, GetParam().target)), 404, "{}");
}

// Matching on method and path is exact and case-sensitive. There is no trailing-slash folding, no
// percent decoding and no slash folding, and a "?" ends the path wherever it appears, so
// "/api?/state" is matched as "/api". HEAD and OPTIONS have no routes, and "/index.html" is not
// another name for "/".
INSTANTIATE_TEST_SUITE_P(
    RouterMatching, NotFound,
    ::testing::Values(NotFoundCase{"trailing_slash", "GET", "/api/state/"},
                      NotFoundCase{"upper_case_path", "GET", "/API/STATE"},
                      NotFoundCase{"percent_escape_not_decoded", "GET", "/api/%73tate"},
                      NotFoundCase{"double_slash", "GET", "//api/state"},
                      NotFoundCase{"query_before_path_ends", "GET", "/api?/state"},
                      NotFoundCase{"empty_path_with_query", "GET", "?/api/state"},
                      NotFoundCase{"index_file_by_name", "GET", "/index.html"},
                      NotFoundCase{"head", "HEAD", "/"},
                      NotFoundCase{"options_preflight", "OPTIONS", "/api/login"},
                      NotFoundCase{"put", "PUT", "/api/login"},
                      NotFoundCase{"lower_case_get", "get", "/api/health"},
                      NotFoundCase{"lower_case_post", "post", "/api/logout"},
                      NotFoundCase{"post_route_by_get_not_method_not_allowed", "GET", "/api/login"},
                      NotFoundCase{"get_route_by_post_not_method_not_allowed", "POST", "/api/state"},
                      NotFoundCase{"page_by_post", "POST", "/chart.js"}),
    [](const auto& info) { return std::string(info.param.name); });

// body is the exact wire body expected for a GET that answers 200.
struct AnsweredCase {
    const char* name;
    const char* target;
    std::string body;
};

// No engine on PATH, so that the engines answer is the same on every machine.
class AnsweredAs : public RouterTest, public ::testing::WithParamInterface<AnsweredCase> {
protected:
    // empty_ is built before path_, which points PATH at it, so no download engine is found.
    TempDir empty_;
    ScopedEnv path_{"PATH", empty_.str()};
};

TEST_P(AnsweredAs, ItsHandlersBytes) {
    expect_reply(send(request("GET", GetParam().target)), 200, GetParam().body);
}

// The health answer while no model is set, so "model" is empty.
const std::string kHealth = R"({"model":"","ok":true})";

// Query strings are cut before matching, even an empty one or one that holds another route's path.
// With PATH empty, the engines route reports both engines absent.
INSTANTIATE_TEST_SUITE_P(
    RouterMatching, AnsweredAs,
    ::testing::Values(
        AnsweredCase{"health", "/api/health", kHealth},
        AnsweredCase{"health_with_query", "/api/health?x=1&y=/api/logs", kHealth},
        AnsweredCase{"logs_with_empty_query", "/api/logs?", "[]"},
        AnsweredCase{"history", "/api/history", "[]"},
        AnsweredCase{"me", "/api/me", R"({"noauth":false,"ok":true})"},
        AnsweredCase{"download_status", "/api/download/status", R"({"active":false})"},
        AnsweredCase{"download_engines", "/api/download/engines",
                     R"({"aria2c":false,"curl":false,"note":"没有可用下载引擎","recommended":"none"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Login answers 400 with this body when the parsed body gives no credentials, which includes a
// body that failed to parse and was handed on as null.
const std::string kMissingCredentials = R"({"error":"请输入用户名和密码"})";

// Builds the login JSON for the fixture's account. extra goes before the closing brace, so it must
// start with a comma.
std::string credentials(const std::string& extra = "") {
    return std::string(R"({"username":")") + kUser + R"(","password":")" + kPassword + "\"" + extra + "}";
}

// Builds empty arrays nested depth deep; depth 2 gives "[[]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct LoginBodyCase {
    const char* name;
    std::string body;
    bool reaches_credentials;
};

// The router parses the body before login sees it, and a body that does not parse whole is handed
// on as null.
class LoginBody : public RouterTest, public ::testing::WithParamInterface<LoginBodyCase> {};

// On success the reply JSON carries a "username" equal to the fixture's user.
TEST_P(LoginBody, ParsedBeforeTheHandler) {
    auto reply = send(request("POST", "/api/login", "", GetParam().body));
    if (GetParam().reaches_credentials) {
        EXPECT_EQ(reply.status_code, 200) << wire_body(reply);
        EXPECT_EQ(reply.body.value("username", ""), kUser);
    } else {
        expect_reply(reply, 400, kMissingCredentials);
    }
}

// Whitespace around the body is accepted. Trailing text, a second value and a cut body are all
// refused. The object counts as one level, so 127 arrays make 128 levels and pass, while 128
// arrays make 129 levels and fail.
INSTANTIATE_TEST_SUITE_P(
    RouterMatching, LoginBody,
    ::testing::Values(LoginBodyCase{"credentials", credentials(), true},
                      LoginBodyCase{"white_space_around", " \r\n\t" + credentials() + "\n ", true},
                      LoginBodyCase{"empty_body_is_null", "", false},
                      LoginBodyCase{"text_after_the_value_is_null", credentials() + " x", false},
                      LoginBodyCase{"two_values_are_null", credentials() + credentials(), false},
                      LoginBodyCase{"cut_body_is_null", credentials().substr(0, 20), false},
                      // The object is one level; the arrays add the rest.
                      LoginBodyCase{"nested_exactly_128_levels", credentials(R"(,"pad":)" + nested_arrays(127)), true},
                      LoginBodyCase{"nested_deeper_than_128_levels_is_null",
                                    credentials(R"(,"pad":)" + nested_arrays(128)), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouterTest, LoginIsCountedUnderTheClientAddressOfTheRequest) {
    auto r = request("POST", "/api/login", "X-Forwarded-For: 192.0.2.7, 127.0.0.1",
                     std::string(R"({"username":")") + kUser + R"(","password":"wrong"})");
    expect_reply(send(r), 401, R"({"error":"用户名或密码错误"})");
    auto auth = state_.auth.lock();
    const LoginAttempts* record = auth->attempts.find("192.0.2.7", platform::unix_seconds());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->fails, 1u);
}

// The "not json" body shows logout does not parse it. The session named by the cookie is removed
// from the shared records.
TEST_F(RouterTest, LogoutEndsTheSessionOfTheCookieWithoutReadingTheBody) {
    expect_reply(send(request("POST", "/api/logout", "Cookie: qvk_session=" + kLiveSession, "not json")), 200,
                 R"({"ok":true})");
    EXPECT_FALSE(state_.auth.lock()->sessions.contains(kLiveSession));
}

// status and reply are the exact answer expected from /api/action for the given headers and body.
struct ActionCase {
    const char* name;
    std::string headers;
    std::string body;
    std::uint16_t status;
    std::string reply;
};

class Action : public RouterTest, public ::testing::WithParamInterface<ActionCase> {};

// Either a session cookie or a "token" field in the body admits the request, and the empty action
// then gets 400. With neither, the answer is 403, not the missing-parameter 400.
TEST_P(Action, GetsSessionAndBody) {
    expect_reply(send(request("POST", "/api/action", GetParam().headers, GetParam().body)), GetParam().status,
                 GetParam().reply);
}

const std::string kMissingActionOrName = R"({"error":"缺少 action 或 name 参数"})";

INSTANTIATE_TEST_SUITE_P(
    RouterMatching, Action,
    ::testing::Values(ActionCase{"session_from_cookie", "Cookie: qvk_session=" + kLiveSession, "{}", 400,
                                 kMissingActionOrName},
                      ActionCase{"token_from_body", "", R"({"token":")" + kToken + "\"}", 400, kMissingActionOrName},
                      ActionCase{"neither_is_refused", "", "{}", 403, R"({"error":"未登录或会话已过期"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A holder that failed inside the AuthState lock leaves it poisoned.
void poison(const Shared<AuthState>& auth) {
    // Throws while the lock guard is alive so the lock sees its holder fail. The exception is
    // swallowed, and only the poisoned lock remains.
    try {
        auto held = auth.lock();
        throw std::runtime_error("failed holder");
    } catch (const std::runtime_error&) {
    }
}

// Each of the six POST routes that take the account lock throws PoisonedLock out of route()
// instead of answering. Pages, health, download status and repo listing still answer.
TEST_F(RouterTest, PoisonedAccountLockEndsOnlyTheRoutesThatTakeIt) {
    poison(state_.auth);
    const std::vector<std::string> taking = {"/api/login", "/api/logout", "/api/action", "/api/download/start",
                                             "/api/download/cancel", "/api/download/repo/start"};
    for (const auto& path : taking) EXPECT_THROW(send(request("POST", path, "", "{}")), PoisonedLock) << path;

    EXPECT_EQ(send(request("GET", "/")).status_code, 200);
    EXPECT_EQ(send(request("GET", "/api/health")).status_code, 200);
    EXPECT_EQ(send(request("GET", "/api/download/status")).status_code, 200);
    // Repo listing does not take the account lock, so a body without "repo" still gets its normal
    // 400.
    expect_reply(send(request("POST", "/api/download/repo/list", "", "{}")), 400, kListingOfNoRepo);
}

}  // namespace
}  // namespace qvk::test
