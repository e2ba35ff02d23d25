// The download routes that write files or stop an engine take the control action's right.
// The bodies used here are refused by the download operations before they touch anything.
#include <optional>
#include <string>
#include <tuple>

#include "panel/download_handler.h"
#include "router_fixture.h"
#include "support/http_client.h"
#include "support/in_process_panel.h"
#include "support/print_case.h"

namespace qvk::test {
namespace {

using test::PrintTo;

// Every credential without the right gets this 403 body, whatever the route.
const std::string kRefusal = R"({"message":"未登录或会话已过期","ok":false})";
// The scheme is not http or https, so the start operation refuses the URL before doing anything.
constexpr const char* kNotHttpUrl = "ftp://example.invalid/x.gguf";

struct GuardedRoute {
    const char* name;
    const char* path;
    // Joined with the credential's token member inside one object.
    std::string members;  // the body's members other than "token"
    std::uint16_t status;  // the answer once the right is there
    std::string body;
};

struct Credential {
    const char* name;
    // An empty optional means the item is not sent, or for no_login that no value is given.
    std::optional<std::string> cookie_session;
    std::optional<std::string> token_member;
    std::optional<std::string> no_login;  // QVK_NO_AUTH
    bool authorised;
};

const std::string kRefusedScheme = R"({"message":"只支持 http/https 链接","ok":false})";
const std::string kNothingToCancel = R"({"message":"已取消","ok":true})";

// Each body is refused by the operation itself with a 400, or, for cancel with nothing running,
// answered with 200. An authorised request therefore starts no download.
const GuardedRoute kGuardedRoutes[] = {
    {"start", "/api/download/start", std::string(R"("url":")") + kNotHttpUrl + "\"", 400, kRefusedScheme},
    {"repo_start", "/api/download/repo/start", R"("repo":"owner/name","files":[])", 400,
     R"({"message":"没有选中任何文件","ok":false})"},
    {"cancel", "/api/download/cancel", "", 200, kNothingToCancel},
};

// No-login mode takes exactly "1": "true" or "1 " do not count. The token must be text equal to
// the token file, so a number is refused. A well-formed session id that was never issued fails
// just like an expired one.
const Credential kCredentials[] = {
    {"no_credentials", std::nullopt, std::nullopt, std::nullopt, false},
    {"wrong_token", std::nullopt, R"("token":"guess")", std::nullopt, false},
    {"token_not_text", std::nullopt, R"("token":1)", std::nullopt, false},
    {"unknown_session", std::string(64, 'f'), std::nullopt, std::nullopt, false},
    {"expired_session", kExpiredSession, std::nullopt, std::nullopt, false},
    {"no_login_mode_true_is_not_one", std::nullopt, std::nullopt, "true", false},
    {"no_login_mode_with_blank", std::nullopt, std::nullopt, "1 ", false},
    {"token_of_token_txt", std::nullopt, "\"token\":\"" + kToken + "\"", std::nullopt, true},
    {"live_session", kLiveSession, std::nullopt, std::nullopt, true},
    {"no_login_mode", std::nullopt, std::nullopt, "1", true},
};

class DownloadAccess : public RouterTest,
                       public ::testing::WithParamInterface<std::tuple<GuardedRoute, Credential>> {};

TEST_P(DownloadAccess, NeedsTheControlRight) {
    const auto& [target, credential] = GetParam();
    ScopedEnv no_login("QVK_NO_AUTH", credential.no_login);
    std::string members = target.members;
    // The comma is added only when there are other members, so cancel's body becomes
    // {"token":...}.
    if (credential.token_member) members += (members.empty() ? "" : ",") + *credential.token_member;
    const std::string headers = credential.cookie_session ? "Cookie: qvk_session=" + *credential.cookie_session : "";

    auto reply = send(request("POST", target.path, headers, "{" + members + "}"));
    if (credential.authorised) expect_reply(reply, target.status, target.body);
    else expect_reply(reply, 403, kRefusal);
}

// Combine crosses the 3 routes with the 10 credentials, giving 30 cases named route_credential.
INSTANTIATE_TEST_SUITE_P(RouterDownloads, DownloadAccess,
                         ::testing::Combine(::testing::ValuesIn(kGuardedRoutes), ::testing::ValuesIn(kCredentials)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST_F(RouterTest, EmptyTokenNeverMatchesAnEmptyTokenTxt) {
    // The token file holds empty text here, and the body's empty token must still be refused.
    state_ = make_panel_state(test_auth(""));
    expect_reply(send(request("POST", "/api/download/start", "", R"({"url":"ftp://x/y","token":""})")), 403, kRefusal);
}

// The body "not json" parses to null, but the session cookie alone grants the right, and cancel
// answers as usual.
TEST_F(RouterTest, CancelBodyThatIsNotJsonStillPassesWithSession) {
    expect_reply(send(request("POST", "/api/download/cancel", "Cookie: qvk_session=" + kLiveSession, "not json")), 200,
                 kNothingToCancel);
}

TEST_F(RouterTest, ListingStaysOpen) {
    // The listing takes no right: with no credentials at all the request reaches the operation and
    // gets its refusal for the missing repo.
    expect_reply(send(request("POST", "/api/download/repo/list", "", "{}")), 400, kListingOfNoRepo);
}

// The same refusal over a real HTTP connection, which also checks the status line and the JSON
// content type.
TEST(RouterDownloadAccessOverHttp, StartWithoutRightRefused) {
    ScopedEnv no_login("QVK_NO_AUTH", std::nullopt);
    InProcessPanel panel;
    auto r = post(panel.port(), "/api/download/start", std::string(R"({"url":")") + kNotHttpUrl + "\"}");
    EXPECT_EQ(r.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, kRefusal);
}

// With QVK_NO_AUTH set to "1", the request passes the access check and meets the scheme refusal, a
// 400.
TEST(RouterDownloadAccessOverHttp, StartInNoLoginModeReachesTheDownload) {
    ScopedEnv no_login("QVK_NO_AUTH", "1");
    InProcessPanel panel;
    auto r = post(panel.port(), "/api/download/start", std::string(R"({"url":")") + kNotHttpUrl + "\"}");
    EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r.body, kRefusedScheme);
}

}  // namespace
}  // namespace qvk::test
