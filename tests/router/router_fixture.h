#pragma once
// Requests straight into route(), with shared records holding one account, a token and one
// live session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "panel/json.h"
#include "panel/router.h"
#include "panel/state.h"
#include "platform/clock.h"
#include "support/reply_bytes.h"
#include "support/scoped_env.h"

namespace qvk::test {

inline const std::string kToken = "token-of-token-txt";
inline const std::string kLiveSession(64, 'a');
inline const std::string kExpiredSession(64, 'e');
inline constexpr const char* kUser = "admin";
inline constexpr const char* kPassword = "right-password";
// The listing answer to a body without "repo".
inline const std::string kListingOfNoRepo = R"({"error":"仓库名格式应为 用户名/仓库名，例如 Qwen/Qwen3-8B-GGUF","ok":false})";

// The password is stored as hex_digest of the plain text. The expired session's expiry equals now,
// so it has already reached its end when a test runs.
inline AuthState test_auth(std::string token = kToken) {
    AuthState auth;
    auth.token = std::move(token);
    auth.users.push_back(User{kUser, hex_digest(kPassword)});
    const std::uint64_t now = platform::unix_seconds();
    auth.sessions.add(kLiveSession, now + 3600);
    auth.sessions.add(kExpiredSession, now);
    return auth;
}

// The defaults describe a loopback listener and peer; tests that need other values change the
// fields afterwards. headers is passed raw, with lines split as the caller wrote them.
inline RawRequest request(std::string method, std::string target, std::string headers = "", std::string body = "") {
    RawRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.peer_address = "127.0.0.1";
    r.loopback_listener = true;
    return r;
}

class RouterTest : public ::testing::Test {
protected:
    HandlerReply send(const RawRequest& r) { return route(r, state_); }

    static void expect_reply(const HandlerReply& reply, std::uint16_t status, const std::string& body) {
        EXPECT_EQ(reply.status_code, status);
        EXPECT_EQ(wire_body(reply), body);
        EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
    }

    // Declared before state_, so QVK_NO_AUTH is cleared first and login stays on unless a test
    // sets it.
    ScopedEnv no_login_{"QVK_NO_AUTH", std::nullopt};
    PanelState state_ = make_panel_state(test_auth());
};

}  // namespace qvk::test
