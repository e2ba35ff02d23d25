// Logins, the failed-login lock and sessions over HTTP against a running qvk-panel.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>

#include "panel/auth.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

// The two bodies differ only in the password, and both name alice, the one account SetUp writes.
// Each failure counts against the client's address and against the name alice.
const std::string kGoodLogin = R"({"username":"alice","password":"right"})";
const std::string kBadLogin = R"({"username":"alice","password":"wrong"})";
// Both bodies are compared byte for byte with the reply. kLockedBody comes with status 429 while a
// lock holds, and kWrongBody comes with 401 for a wrong name or password.
const std::string kLockedBody = R"({"error":"尝试次数过多，请 10 分钟后重试"})";
const std::string kWrongBody = R"({"error":"用户名或密码错误"})";

class PanelLogin : public ::testing::Test {
protected:
    // The test is skipped whenever /opt/qvk exists. users.json stores hex_digest("right") as
    // alice's pass_hash, so only the password "right" signs in.
    void SetUp() override {
        if (std::filesystem::is_directory("/opt/qvk")) GTEST_SKIP() << "/opt/qvk is the data directory";
        test::write_file(dir_ / "users.json",
                         R"([{"name":"alice","pass_hash":")" + hex_digest("right") + R"("}])");
        panel_ = test::start_panel(dir_.str(), {{"QVK_NO_AUTH", std::nullopt}});
    }

    // Any extra header lines go into headers. With none, the lock counts against the address of
    // the connection itself.
    test::Response login(const std::string& body, const std::string& headers = "") {
        return test::post(panel_.port, "/api/login", body, headers);
    }
    // The session token of a successful login.
    std::string sign_in() {
        // EXPECT rather than ASSERT lets a failed login return an empty token instead of ending
        // the helper. Callers must check for emptiness before trusting the token.
        auto reply = login(kGoodLogin);
        EXPECT_EQ(reply.status, 200) << reply.raw;
        auto body = parse_json(reply.body);
        if (!body || !body->is_object() || !body->contains("session")) return "";
        return body->at("session").get<std::string>();
    }
    // A control action names a live session when it is not refused with 403.
    int action_status(const std::string& session) {
        // Only 403 or not-403 matters to the callers, so whatever the action does with an empty
        // object is never checked.
        return test::post(panel_.port, "/api/action", "{}", "Cookie: qvk_session=" + session).status;
    }

    // Members are destroyed in reverse order of declaration, so panel_ goes before the directory
    // it was started on.
    test::TempDir dir_;
    test::RunningPanel panel_;
};

TEST_F(PanelLogin, FourFailuresThenSuccessResetsTheCount) {
    // Four failures stay one short of the address lock, which falls on the fifth failure.
    for (int i = 0; i < 4; ++i) {
        auto reply = login(kBadLogin);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.body, kWrongBody);
    }
    auto reply = login(kGoodLogin);
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    auto body = parse_json(reply.body);
    ASSERT_TRUE(body && body->is_object());
    const std::string session = body->value("session", "");
    // The token must be exactly 64 characters long.
    EXPECT_EQ(session.size(), 64u);
    // The whole body is compared as text, so member order, missing spaces and the username member
    // all count.
    EXPECT_EQ(reply.body, R"({"ok":true,"session":")" + session + R"(","username":"alice"})");
    // The server sets the cookie, HttpOnly, as a sixth header line.
    EXPECT_NE(reply.raw.find("\r\nAccess-Control-Allow-Origin: *\r\nSet-Cookie: qvk_session=" + session +
                             "; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict\r\n\r\n{"),
              std::string::npos)
        << reply.raw;

    // If the success had not reset the count, these failures would bring the total to eight and
    // lock by the fifth. A 200 afterwards proves the count went back to zero.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(login(kBadLogin).status, 401);
    EXPECT_EQ(login(kGoodLogin).status, 200);
}

TEST_F(PanelLogin, FiveFailuresLockTheAddress) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login(kBadLogin).status, 401);
    auto right = login(kGoodLogin);
    EXPECT_EQ(right.status, 429);
    EXPECT_EQ(right.body, kLockedBody);
    auto empty = login("");
    EXPECT_EQ(empty.status, 429);
    EXPECT_EQ(empty.body, kLockedBody);
}

TEST_F(PanelLogin, ForwardedAddressFromLoopbackIsLockedOnItsOwn) {
    const std::string forwarded = "X-Forwarded-For: 192.0.2.7, 127.0.0.1";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login(kBadLogin, forwarded).status, 401);
    EXPECT_EQ(login(kGoodLogin, forwarded).status, 429);
    EXPECT_EQ(login(kGoodLogin).status, 200);
}

// Every client of a loopback listener may name its own address, so the name is counted too.
TEST_F(PanelLogin, RotatingForwardedAddressesStillLockTheNameAfterTwentyFailures) {
    // Each i gives a distinct value, so no single address ever reaches its own limit of five. For
    // example, i = 253 gives "198.51.100.3.253", which is counted as sent.
    auto from = [](int i) { return "X-Forwarded-For: 198.51.100." + std::to_string(i % 250) + "." + std::to_string(i); };
    std::vector<int> statuses;
    for (int i = 0; i < 300; ++i) statuses.push_back(login(kBadLogin, from(i)).status);
    // The first 20 failures get 401, and all 280 later ones get 429. The lock comes from the name
    // alice alone, since no address repeats.
    EXPECT_EQ(std::count(statuses.begin(), statuses.begin() + 20, 401), 20);
    EXPECT_EQ(std::count(statuses.begin() + 20, statuses.end(), 429), 280);
    // from(300) is an address never used before, so the refusal of even the right password can
    // only come from the name lock.
    auto right = login(kGoodLogin, from(300));
    EXPECT_EQ(right.status, 429);
    EXPECT_EQ(right.body, kLockedBody);
}

// An empty body here gets 400. The same empty body after a lock gets 429, so the lock check comes
// before the body is read.
TEST_F(PanelLogin, EmptyBodyIsMissingCredentials) {
    auto reply = login("");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error":"请输入用户名和密码"})");
}

TEST_F(PanelLogin, TwoLoginsGiveTwoSessionsAndLogoutRemovesOnlyItsOwn) {
    const std::string first = sign_in();
    const std::string second = sign_in();
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, second);
    EXPECT_EQ(action_status("not-a-session"), 403);
    EXPECT_NE(action_status(first), 403);
    EXPECT_NE(action_status(second), 403);

    // Another cookie comes first, so the logout has to find qvk_session among several cookies.
    auto logout = test::post(panel_.port, "/api/logout", "", "Cookie: theme=dark; qvk_session=" + first);
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ(logout.body, R"({"ok":true})");
    // An empty value with Max-Age=0 tells the browser to drop the cookie.
    EXPECT_EQ(logout.header("Set-Cookie"), "qvk_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    // Only the session named in the cookie is removed, and the second session still passes.
    EXPECT_EQ(action_status(first), 403);
    EXPECT_NE(action_status(second), 403);
}

// Logout with no session still answers 200 with the same body.
TEST_F(PanelLogin, LogoutWithoutCookieAnswersOk) {
    auto logout = test::post(panel_.port, "/api/logout", "");
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ(logout.body, R"({"ok":true})");
}

}  // namespace
}  // namespace qvk
