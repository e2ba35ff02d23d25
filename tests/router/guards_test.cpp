// The Host guard against DNS rebinding and the Origin guard against cross-site POSTs.
#include <string>

#include "router_fixture.h"
#include "support/http_client.h"
#include "support/in_process_panel.h"
#include "support/print_case.h"

namespace qvk::test {
namespace {

using test::PrintTo;

const std::string kForeignHost = R"({"error":"拒绝非本机地址访问"})";
const std::string kCrossSite = R"({"error":"拒绝跨站请求"})";

struct HostCase {
    const char* name;
    const char* headers;
    bool passes;
};

class HostGuard : public RouterTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostGuard, OnLoopbackListener) {
    auto reply = send(request("GET", "/api/logs", GetParam().headers));
    if (GetParam().passes) expect_reply(reply, 200, "[]");
    else expect_reply(reply, 403, kForeignHost);
}

INSTANTIATE_TEST_SUITE_P(
    RouterGuards, HostGuard,
    ::testing::Values(HostCase{"NoHost", "", true},
                      HostCase{"Ipv4WithPort", "Host: 127.0.0.1:8090", true},
                      HostCase{"Ipv4", "Host: 127.0.0.1", true},
                      HostCase{"Localhost", "Host: localhost", true},
                      HostCase{"LocalhostWithPort", "Host: localhost:18793", true},
                      HostCase{"LocalhostAnyLetterCase", "Host: LocalHost:8090", true},
                      HostCase{"Ipv6WithPort", "Host: [::1]:8090", true},
                      HostCase{"Ipv6", "Host: [::1]", true},
                      HostCase{"HeaderNameLowerCase", "host: 127.0.0.1:8090", true},
                      HostCase{"AmongOtherHeaders", "Accept: */*\nHost: 127.0.0.1:8090\nUser-Agent: t", true},
                      HostCase{"RebindingName", "Host: attacker.example", false},
                      HostCase{"RebindingNameWithPort", "Host: attacker.example:8090", false},
                      HostCase{"HeaderNameUpperCase", "HOST: attacker.example:8090", false},
                      HostCase{"AfterCrlfLine", "Accept: */*\r\nHost: attacker.example\r\nX: y", false},
                      HostCase{"LoopbackAsPrefixOfName", "Host: 127.0.0.1.attacker.example:8090", false},
                      HostCase{"LocalhostAsPrefixOfName", "Host: localhost.attacker.example", false},
                      HostCase{"OtherLoopbackAddress", "Host: 127.0.0.2:8090", false},
                      HostCase{"Ipv6WithoutBrackets", "Host: ::1", false},
                      HostCase{"Ipv6BracketUnclosed", "Host: [::1", false},
                      HostCase{"Ipv6FollowedByName", "Host: [::1].attacker.example", false},
                      HostCase{"EmptyValue", "Host:", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouterTest, HostGuardCoversEveryPathAndMethod) {
    for (const char* target : {"/", "/chart.js", "/no/such/path"})
        expect_reply(send(request("GET", target, "Host: attacker.example")), 403, kForeignHost);
    expect_reply(send(request("HEAD", "/", "Host: attacker.example")), 403, kForeignHost);
}

TEST_F(RouterTest, NonLoopbackListenerHasNoHostGuard) {
    for (const char* host : {"Host: attacker.example", "Host: 192.168.1.5:8090"}) {
        auto r = request("GET", "/api/logs", host);
        r.loopback_listener = false;
        expect_reply(send(r), 200, "[]");
    }
}

struct OriginCase {
    const char* name;
    const char* method;
    const char* headers;
    bool passes;
};

class OriginGuard : public RouterTest, public ::testing::WithParamInterface<OriginCase> {};

// Logout answers {"ok":true} whenever it is reached and changes nothing without a cookie.
TEST_P(OriginGuard, OnPosts) {
    const std::string target = std::string(GetParam().method) == "POST" ? "/api/logout" : "/api/logs";
    auto reply = send(request(GetParam().method, target, GetParam().headers));
    if (!GetParam().passes) expect_reply(reply, 403, kCrossSite);
    else EXPECT_EQ(reply.status_code, 200) << wire_body(reply);
}

INSTANTIATE_TEST_SUITE_P(
    RouterGuards, OriginGuard,
    ::testing::Values(
        OriginCase{"NoOrigin", "POST", "Host: 127.0.0.1:8090", true},
        OriginCase{"NoOriginNoHost", "POST", "", true},
        OriginCase{"SameOrigin", "POST", "Host: 127.0.0.1:8090\nOrigin: http://127.0.0.1:8090", true},
        OriginCase{"SameOriginHostLetterCase", "POST", "Host: localhost:8090\nOrigin: http://LocalHost:8090", true},
        OriginCase{"SameOriginIpv6", "POST", "Host: [::1]:8090\nOrigin: http://[::1]:8090", true},
        OriginCase{"SameOriginHeaderNamesAnyCase", "POST", "HOST: 127.0.0.1:8090\norigin: http://127.0.0.1:8090",
                   true},
        OriginCase{"CrossSite", "POST", "Host: 127.0.0.1:8090\nOrigin: http://attacker.example", false},
        OriginCase{"CrossSiteHeaderNameUpperCase", "POST", "Host: 127.0.0.1:8090\nORIGIN: http://attacker.example",
                   false},
        OriginCase{"OpaqueOrigin", "POST", "Host: 127.0.0.1:8090\nOrigin: null", false},
        OriginCase{"OtherScheme", "POST", "Host: 127.0.0.1:8090\nOrigin: https://127.0.0.1:8090", false},
        OriginCase{"OtherPort", "POST", "Host: 127.0.0.1:8090\nOrigin: http://127.0.0.1:8091", false},
        OriginCase{"PortMissing", "POST", "Host: 127.0.0.1:8090\nOrigin: http://127.0.0.1", false},
        OriginCase{"TrailingSlash", "POST", "Host: 127.0.0.1:8090\nOrigin: http://127.0.0.1:8090/", false},
        OriginCase{"OtherLocalName", "POST", "Host: 127.0.0.1:8090\nOrigin: http://localhost:8090", false},
        OriginCase{"OriginWithoutHost", "POST", "Origin: http://127.0.0.1:8090", false},
        OriginCase{"EmptyOrigin", "POST", "Host: 127.0.0.1:8090\nOrigin:", false},
        OriginCase{"GetIsNotOriginGuarded", "GET", "Host: 127.0.0.1:8090\nOrigin: http://attacker.example", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouterTest, OriginGuardCoversUnknownPostPaths) {
    expect_reply(send(request("POST", "/no/such/path", "Origin: http://attacker.example")), 403, kCrossSite);
}

TEST_F(RouterTest, OriginGuardStaysOnNonLoopbackListener) {
    auto r = request("POST", "/api/logout", "Host: 192.168.1.5:8090\nOrigin: http://attacker.example");
    r.loopback_listener = false;
    expect_reply(send(r), 403, kCrossSite);
    r.headers = "Host: 192.168.1.5:8090\nOrigin: http://192.168.1.5:8090";
    expect_reply(send(r), 200, R"({"ok":true})");
}

TEST_F(RouterTest, RebindingPostIsRefusedForItsHost) {
    expect_reply(send(request("POST", "/api/logout", "Host: attacker.example\nOrigin: http://attacker.example")), 403,
                 kForeignHost);
}

TEST_F(RouterTest, CrossSiteDownloadRefusedEvenInNoLoginMode) {
    ScopedEnv no_login("QVK_NO_AUTH", "1");
    expect_reply(send(request("POST", "/api/download/start", "Host: 127.0.0.1:8090\nOrigin: http://attacker.example",
                              R"({"url":"http://attacker.example/x","dir":"/tmp"})")),
                 403, kCrossSite);
}

// Over a real connection: the exact bytes a browser's page would get back.
class RouterGuardsOverHttp : public ::testing::Test {
protected:
    ScopedEnv no_login_{"QVK_NO_AUTH", std::nullopt};
    InProcessPanel panel_{make_panel_state(test_auth())};
    std::string host() const { return "127.0.0.1:" + std::to_string(panel_.port()); }
};

TEST_F(RouterGuardsOverHttp, CrossSitePostRefused) {
    auto r = post(panel_.port(), "/api/logout", "{}", "Origin: http://attacker.example");
    EXPECT_EQ(r.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, kCrossSite);
}

TEST_F(RouterGuardsOverHttp, SameOriginPostAndPostWithoutOriginPass) {
    auto same = post(panel_.port(), "/api/logout", "{}", "Origin: http://" + host());
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(same.body, R"({"ok":true})");
    auto plain = post(panel_.port(), "/api/logout", "{}");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, R"({"ok":true})");
}

TEST_F(RouterGuardsOverHttp, RebindingHostRefused) {
    auto r = exchange(panel_.port(), "GET /api/state HTTP/1.1\r\nHost: attacker.example:" +
                                         std::to_string(panel_.port()) + "\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(r.body, kForeignHost);
}

}  // namespace
}  // namespace qvk::test
