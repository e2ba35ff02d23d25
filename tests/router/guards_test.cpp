// The Host guard against DNS rebinding and the Origin guard against cross-site POSTs.
#include <string>

#include "router_fixture.h"
#include "support/http_client.h"
#include "support/in_process_panel.h"
#include "support/print_case.h"

namespace qvk::test {
namespace {

using test::PrintTo;

// Tests compare these two 403 bodies byte for byte with the wire body, so any change to the
// router's error text must be made here too. kForeignHost is the Host guard's answer and
// kCrossSite is the Origin guard's answer.
const std::string kForeignHost = R"({"error":"拒绝非本机地址访问"})";
const std::string kCrossSite = R"({"error":"拒绝跨站请求"})";

// headers is the raw header block given to request(), with lines split by "\n" (one case uses
// "\r\n"). passes says whether /api/logs should answer 200 with "[]" instead of the 403.
struct HostCase {
    const char* name;
    const char* headers;
    bool passes;
};

// Each case routes through a fresh PanelState that the RouterTest fixture builds, with QVK_NO_AUTH
// unset.
class HostGuard : public RouterTest, public ::testing::WithParamInterface<HostCase> {};

// /api/logs answers "[]" for the fixture's records, so a pass and a refusal differ in both status
// and body.
TEST_P(HostGuard, OnLoopbackListener) {
    auto reply = send(request("GET", "/api/logs", GetParam().headers));
    if (GetParam().passes) expect_reply(reply, 200, "[]");
    else expect_reply(reply, 403, kForeignHost);
}

INSTANTIATE_TEST_SUITE_P(
    RouterGuards, HostGuard,
    ::testing::Values(HostCase{"no_host", "", true},
                      HostCase{"ipv4_with_port", "Host: 127.0.0.1:8090", true},
                      HostCase{"ipv4", "Host: 127.0.0.1", true},
                      HostCase{"localhost", "Host: localhost", true},
                      HostCase{"localhost_with_port", "Host: localhost:18793", true},
                      HostCase{"localhost_any_letter_case", "Host: LocalHost:8090", true},
                      HostCase{"ipv6_with_port", "Host: [::1]:8090", true},
                      HostCase{"ipv6", "Host: [::1]", true},
                      HostCase{"header_name_lower_case", "host: 127.0.0.1:8090", true},
                      HostCase{"among_other_headers", "Accept: */*\nHost: 127.0.0.1:8090\nUser-Agent: t", true},
                      HostCase{"rebinding_name", "Host: attacker.example", false},
                      HostCase{"rebinding_name_with_port", "Host: attacker.example:8090", false},
                      HostCase{"header_name_upper_case", "HOST: attacker.example:8090", false},
                      HostCase{"after_crlf_line", "Accept: */*\r\nHost: attacker.example\r\nX: y", false},
                      HostCase{"loopback_as_prefix_of_name", "Host: 127.0.0.1.attacker.example:8090", false},
                      HostCase{"localhost_as_prefix_of_name", "Host: localhost.attacker.example", false},
                      HostCase{"other_loopback_address", "Host: 127.0.0.2:8090", false},
                      HostCase{"ipv6_without_brackets", "Host: ::1", false},
                      HostCase{"ipv6_bracket_unclosed", "Host: [::1", false},
                      HostCase{"ipv6_followed_by_name", "Host: [::1].attacker.example", false},
                      HostCase{"empty_value", "Host:", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The Host check runs before route matching. The page, the chart library, an unknown path and a
// HEAD request (which otherwise gets 404) all get the Host 403.
TEST_F(RouterTest, HostGuardCoversEveryPathAndMethod) {
    for (const char* target : {"/", "/chart.js", "/no/such/path"})
        expect_reply(send(request("GET", target, "Host: attacker.example")), 403, kForeignHost);
    expect_reply(send(request("HEAD", "/", "Host: attacker.example")), 403, kForeignHost);
}

// With loopback_listener false the router skips the Host check, so foreign names and LAN addresses
// reach the handler. request() sets the flag to true, so it must be cleared after building.
TEST_F(RouterTest, NonLoopbackListenerHasNoHostGuard) {
    for (const char* host : {"Host: attacker.example", "Host: 192.168.1.5:8090"}) {
        auto r = request("GET", "/api/logs", host);
        r.loopback_listener = false;
        expect_reply(send(r), 200, "[]");
    }
}

// Like HostCase, with a method added: POST cases go to /api/logout and GET cases go to /api/logs.
struct OriginCase {
    const char* name;
    const char* method;
    const char* headers;
    bool passes;
};

class OriginGuard : public RouterTest, public ::testing::WithParamInterface<OriginCase> {};

// Logout answers {"ok":true} whenever it is reached and changes nothing without a cookie.
TEST_P(OriginGuard, OnPosts) {
    // Logout answers 200 whenever the guards let it through, so for passing cases a 200 alone
    // shows the Origin check passed.
    const std::string target = std::string(GetParam().method) == "POST" ? "/api/logout" : "/api/logs";
    auto reply = send(request(GetParam().method, target, GetParam().headers));
    if (!GetParam().passes) expect_reply(reply, 403, kCrossSite);
    else EXPECT_EQ(reply.status_code, 200) << wire_body(reply);
}

INSTANTIATE_TEST_SUITE_P(
    RouterGuards, OriginGuard,
    ::testing::Values(
        OriginCase{"no_origin", "POST", "Host: 127.0.0.1:8090", true},
        OriginCase{"no_origin_no_host", "POST", "", true},
        OriginCase{"same_origin", "POST", "Host: 127.0.0.1:8090\nOrigin: http://127.0.0.1:8090", true},
        OriginCase{"same_origin_host_letter_case", "POST", "Host: localhost:8090\nOrigin: http://LocalHost:8090", true},
        OriginCase{"same_origin_ipv6", "POST", "Host: [::1]:8090\nOrigin: http://[::1]:8090", true},
        OriginCase{"same_origin_header_names_any_case", "POST", "HOST: 127.0.0.1:8090\norigin: http://127.0.0.1:8090",
                   true},
        OriginCase{"cross_site", "POST", "Host: 127.0.0.1:8090\nOrigin: http://attacker.example", false},
        OriginCase{"cross_site_header_name_upper_case", "POST", "Host: 127.0.0.1:8090\nORIGIN: http://attacker.example",
                   false},
        OriginCase{"opaque_origin", "POST", "Host: 127.0.0.1:8090\nOrigin: null", false},
        OriginCase{"other_scheme", "POST", "Host: 127.0.0.1:8090\nOrigin: https://127.0.0.1:8090", false},
        OriginCase{"other_port", "POST", "Host: 127.0.0.1:8090\nOrigin: http://127.0.0.1:8091", false},
        OriginCase{"port_missing", "POST", "Host: 127.0.0.1:8090\nOrigin: http://127.0.0.1", false},
        OriginCase{"trailing_slash", "POST", "Host: 127.0.0.1:8090\nOrigin: http://127.0.0.1:8090/", false},
        OriginCase{"other_local_name", "POST", "Host: 127.0.0.1:8090\nOrigin: http://localhost:8090", false},
        OriginCase{"origin_without_host", "POST", "Origin: http://127.0.0.1:8090", false},
        OriginCase{"empty_origin", "POST", "Host: 127.0.0.1:8090\nOrigin:", false},
        OriginCase{"get_is_not_origin_guarded", "GET", "Host: 127.0.0.1:8090\nOrigin: http://attacker.example", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Like the Host check, the Origin check runs ahead of matching. A POST to an unknown path, here
// with no Host header at all, gets 403 rather than 404.
TEST_F(RouterTest, OriginGuardCoversUnknownPostPaths) {
    expect_reply(send(request("POST", "/no/such/path", "Origin: http://attacker.example")), 403, kCrossSite);
}

// Unlike the Host check, the Origin check still holds on a non-loopback listener. The same request
// object is reused with only its headers changed, so the second send shows that an Origin matching
// the LAN Host passes.
TEST_F(RouterTest, OriginGuardStaysOnNonLoopbackListener) {
    auto r = request("POST", "/api/logout", "Host: 192.168.1.5:8090\nOrigin: http://attacker.example");
    r.loopback_listener = false;
    expect_reply(send(r), 403, kCrossSite);
    r.headers = "Host: 192.168.1.5:8090\nOrigin: http://192.168.1.5:8090";
    expect_reply(send(r), 200, R"({"ok":true})");
}

// When both checks would refuse, the reply carries the Host body, so the Host check comes first.
TEST_F(RouterTest, RebindingPostIsRefusedForItsHost) {
    expect_reply(send(request("POST", "/api/logout", "Host: attacker.example\nOrigin: http://attacker.example")), 403,
                 kForeignHost);
}

// Even with QVK_NO_AUTH set to "1", the cross-site POST to download start gets the Origin 403.
// This shows the Origin check does not depend on login being on.
TEST_F(RouterTest, CrossSiteDownloadRefusedEvenInNoLoginMode) {
    ScopedEnv no_login("QVK_NO_AUTH", "1");
    expect_reply(send(request("POST", "/api/download/start", "Host: 127.0.0.1:8090\nOrigin: http://attacker.example",
                              R"({"url":"http://attacker.example/x","dir":"/tmp"})")),
                 403, kCrossSite);
}

// Over a real connection: the exact bytes a browser's page would get back.
class RouterGuardsOverHttp : public ::testing::Test {
protected:
    // Members initialise in declaration order, so QVK_NO_AUTH is cleared before panel_ is built
    // and the running server sees login on.
    ScopedEnv no_login_{"QVK_NO_AUTH", std::nullopt};
    InProcessPanel panel_{make_panel_state(test_auth())};
    // The Host and Origin must carry the port the panel bound, which is only known after
    // construction.
    std::string host() const { return "127.0.0.1:" + std::to_string(panel_.port()); }
};

// post() already sends a loopback Host with the panel's port, so only the foreign Origin causes
// the refusal. The status line and content type are the exact bytes a page would see.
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

// The request is written by hand because get() always sends a loopback Host. Here the Host carries
// the real port with a foreign name, so only the name causes the refusal.
TEST_F(RouterGuardsOverHttp, RebindingHostRefused) {
    auto r = exchange(panel_.port(), "GET /api/state HTTP/1.1\r\nHost: attacker.example:" +
                                         std::to_string(panel_.port()) + "\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(r.body, kForeignHost);
}

}  // namespace
}  // namespace qvk::test
