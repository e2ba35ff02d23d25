// The download routes that write files or stop an engine take the control action's right.
// The bodies used here are refused by the download operations before they touch anything.
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "panel/download_handler.h"
#include "router_fixture.h"
#include "support/http_client.h"
#include "support/in_process_panel.h"

namespace qvk::test {
namespace {

const std::string kRefusal = R"({"message":"未登录或会话已过期","ok":false})";
constexpr const char* kNotHttpUrl = "ftp://example.invalid/x.gguf";

struct GuardedRoute {
    const char* name;
    const char* path;
    std::string members;  // the body's members other than "token"
    std::function<HandlerReply(const PanelState&)> direct;
};

struct Credential {
    const char* name;
    std::optional<std::string> cookie_session;
    std::optional<std::string> token_member;
    std::optional<std::string> no_login;  // QVK_NO_AUTH
    bool authorised;
};

const GuardedRoute kGuardedRoutes[] = {
    {"Start", "/api/download/start", std::string(R"("url":")") + kNotHttpUrl + "\"",
     [](const PanelState& s) { return outcome_reply(start_download(s.downloads, kNotHttpUrl, "models"), OutcomeStatus::FromOk); }},
    {"RepoStart", "/api/download/repo/start", R"("repo":"owner/name","files":[])",
     [](const PanelState& s) {
         return outcome_reply(start_repo_download(s.downloads, "owner/name", {}, "models"), OutcomeStatus::FromOk);
     }},
    {"Cancel", "/api/download/cancel", "",
     [](const PanelState& s) { return outcome_reply(cancel_download(s.downloads), OutcomeStatus::AlwaysOk); }},
};

const Credential kCredentials[] = {
    {"NoCredentials", std::nullopt, std::nullopt, std::nullopt, false},
    {"WrongToken", std::nullopt, R"("token":"guess")", std::nullopt, false},
    {"TokenNotText", std::nullopt, R"("token":1)", std::nullopt, false},
    {"UnknownSession", std::string(64, 'f'), std::nullopt, std::nullopt, false},
    {"ExpiredSession", kExpiredSession, std::nullopt, std::nullopt, false},
    {"NoLoginModeTrueIsNotOne", std::nullopt, std::nullopt, "true", false},
    {"NoLoginModeWithBlank", std::nullopt, std::nullopt, "1 ", false},
    {"TokenOfTokenTxt", std::nullopt, "\"token\":\"" + kToken + "\"", std::nullopt, true},
    {"LiveSession", kLiveSession, std::nullopt, std::nullopt, true},
    {"NoLoginMode", std::nullopt, std::nullopt, "1", true},
};

class DownloadAccess : public RouterTest,
                       public ::testing::WithParamInterface<std::tuple<GuardedRoute, Credential>> {};

TEST_P(DownloadAccess, NeedsTheControlRight) {
    const auto& [target, credential] = GetParam();
    ScopedEnv no_login("QVK_NO_AUTH", credential.no_login);
    std::string members = target.members;
    if (credential.token_member) members += (members.empty() ? "" : ",") + *credential.token_member;
    const std::string headers = credential.cookie_session ? "Cookie: qvk_session=" + *credential.cookie_session : "";

    auto reply = send(request("POST", target.path, headers, "{" + members + "}"));
    if (credential.authorised) expect_same(reply, target.direct(state_));
    else expect_reply(reply, 403, kRefusal);
}

INSTANTIATE_TEST_SUITE_P(RouterDownloads, DownloadAccess,
                         ::testing::Combine(::testing::ValuesIn(kGuardedRoutes), ::testing::ValuesIn(kCredentials)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST_F(RouterTest, EmptyTokenNeverMatchesAnEmptyTokenTxt) {
    state_ = make_panel_state(test_auth(""));
    expect_reply(send(request("POST", "/api/download/start", "", R"({"url":"ftp://x/y","token":""})")), 403, kRefusal);
}

TEST_F(RouterTest, CancelBodyThatIsNotJsonStillPassesWithSession) {
    expect_same(send(request("POST", "/api/download/cancel", "Cookie: qvk_session=" + kLiveSession, "not json")),
                outcome_reply(cancel_download(state_.downloads), OutcomeStatus::AlwaysOk));
}

TEST_F(RouterTest, ListingStaysOpen) {
    expect_same(send(request("POST", "/api/download/repo/list", "", "{}")), listing_reply(list_repo_files("")));
}

TEST(RouterDownloadAccessOverHttp, StartWithoutRightRefused) {
    ScopedEnv no_login("QVK_NO_AUTH", std::nullopt);
    InProcessPanel panel;
    auto r = post(panel.port(), "/api/download/start", std::string(R"({"url":")") + kNotHttpUrl + "\"}");
    EXPECT_EQ(r.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, kRefusal);
}

TEST(RouterDownloadAccessOverHttp, StartInNoLoginModeReachesTheDownload) {
    ScopedEnv no_login("QVK_NO_AUTH", "1");
    InProcessPanel panel;
    auto r = post(panel.port(), "/api/download/start", std::string(R"({"url":")") + kNotHttpUrl + "\"}");
    auto direct = outcome_reply(start_download(panel.state().downloads, kNotHttpUrl, "models"), OutcomeStatus::FromOk);
    EXPECT_EQ(r.status, direct.status_code);
    EXPECT_EQ(r.body, wire_body(direct));
}

}  // namespace
}  // namespace qvk::test
