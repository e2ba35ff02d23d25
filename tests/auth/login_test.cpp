// Logins, the failed-login lock and sessions, at exact seconds on a replaced clock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "panel/auth.h"
#include "panel/reply.h"
#include "platform/clock.h"
#include "support/print_case.h"

namespace qvk {
namespace {

using test::PrintTo;

// Fixed start time; every expected expiry and lock time below is counted from it.
constexpr std::uint64_t kStart = 1'700'000'000;
constexpr const char* kClient = "192.0.2.7";

const std::string kLockedBody = R"({"error":"尝试次数过多，请 10 分钟后重试"})";
const std::string kMissingBody = R"({"error":"请输入用户名和密码"})";
const std::string kWrongBody = R"({"error":"用户名或密码错误"})";

Json credentials(const std::string& name, const std::string& password) {
    return Json{{"username", name}, {"password", password}};
}

// Each test runs on a replaced clock that reads now_, so times are exact seconds set with at().
class Login : public ::testing::Test {
protected:
    void SetUp() override {
        // Reads the atomic now_ through this fixture, so the clock follows every at() call.
        platform::set_unix_seconds_source([this] { return now_.load(); });
    }
    void TearDown() override { platform::set_unix_seconds_source({}); }

    void at(std::uint64_t seconds) { now_ = seconds; }

    HandlerReply login(const Json& body, const std::string& client = kClient) {
        return handle_login(auth_, client, body);
    }
    HandlerReply good_login() { return login(credentials("alice", "right")); }
    HandlerReply bad_login() { return login(credentials("alice", "wrong")); }

    // Checks status, body as dumped JSON and the JSON content type in one place.
    static void expect_reply(const HandlerReply& reply, std::uint16_t status, const std::string& body) {
        EXPECT_EQ(reply.status_code, status);
        EXPECT_EQ(dump_json(reply.body), body);
        EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
    }
    // find takes the current time because records expire, so it returns nullptr for a record past
    // its time.
    const LoginAttempts* attempts(const std::string& client = kClient) const {
        return auth_.attempts.find(client, now_);
    }

    // alice with the unsalted hash of "right".
    AuthState auth_ = new_auth_state("", {{"alice", hex_digest("right")}});
    std::atomic<std::uint64_t> now_{kStart};
};

TEST_F(Login, SuccessAnswersANewSessionForSevenDays) {
    auto reply = good_login();
    ASSERT_EQ(reply.status_code, 200);
    const std::string session = reply.body.at("session").get<std::string>();
    EXPECT_EQ(dump_json(reply.body), R"({"ok":true,"session":")" + session + R"(","username":"alice"})");
    // Max-Age 604800 is seven days of 86400 seconds.
    EXPECT_EQ(reply.set_cookie, "qvk_session=" + session + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict");
    // 64 lower-case hex characters.
    EXPECT_EQ(session.size(), 64u);
    EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos) << session;
    ASSERT_TRUE(auth_.sessions.contains(session));
    EXPECT_EQ(auth_.sessions.expiry(session), kStart + 604800);
}

TEST_F(Login, FourFailuresThenSuccessResetsTheCount) {
    for (int i = 0; i < 4; ++i) expect_reply(bad_login(), 401, kWrongBody);
    ASSERT_NE(attempts(), nullptr);
    // Four failures count but set no lock: locked_until stays 0.
    EXPECT_EQ(attempts()->fails, 4u);
    EXPECT_EQ(attempts()->locked_until, 0u);

    EXPECT_EQ(good_login().status_code, 200);
    // A success removes the address's record instead of resetting it to zero.
    EXPECT_EQ(attempts(), nullptr);
    for (int i = 0; i < 4; ++i) expect_reply(bad_login(), 401, kWrongBody);
    EXPECT_EQ(good_login().status_code, 200);
}

TEST_F(Login, FifthFailureLocksForTenMinutes) {
    for (int i = 0; i < 5; ++i) expect_reply(bad_login(), 401, kWrongBody);
    ASSERT_NE(attempts(), nullptr);
    EXPECT_EQ(attempts()->fails, 5u);
    // The fifth failure locks until now plus 600 seconds.
    EXPECT_EQ(attempts()->locked_until, kStart + 600);

    at(kStart + 599);
    expect_reply(good_login(), 429, kLockedBody);
    // Even a body without credentials gets 429, so the lock is checked before the body, and
    // neither reply counts another failure.
    expect_reply(login(Json()), 429, kLockedBody);
    EXPECT_EQ(attempts()->fails, 5u);
    EXPECT_EQ(attempts()->locked_until, kStart + 600);
    EXPECT_TRUE(auth_.sessions.empty());
}

TEST_F(Login, LockEndsAtExactlyLockedUntilAndNextFailureLocksAgain) {
    for (int i = 0; i < 5; ++i) bad_login();
    at(kStart + 600);
    // At exactly locked_until the lock is over; this sixth failure locks again, from now: kStart +
    // 600 + 600 = kStart + 1200.
    expect_reply(bad_login(), 401, kWrongBody);
    EXPECT_EQ(attempts()->fails, 6u);
    EXPECT_EQ(attempts()->locked_until, kStart + 1200);
    at(kStart + 1199);
    expect_reply(good_login(), 429, kLockedBody);
}

TEST_F(Login, SuccessWhenLockIsOverRemovesTheRecord) {
    for (int i = 0; i < 5; ++i) bad_login();
    at(kStart + 600);
    EXPECT_EQ(good_login().status_code, 200);
    EXPECT_EQ(attempts(), nullptr);
}

TEST_F(Login, TwentyFailuresForOneNameLockItForEveryAddress) {
    for (int i = 0; i < 20; ++i) {
        // Each address fails once, far below its own lock, yet the name's count reaches 20.
        expect_reply(login(credentials("alice", "wrong"), "198.51.100." + std::to_string(i)), 401, kWrongBody);
    }
    at(kStart + 599);
    // alice is locked for 600 seconds from every address, even with the right password.
    expect_reply(login(credentials("alice", "right"), "203.0.113.1"), 429, kLockedBody);
    EXPECT_EQ(login(credentials("bob", "x"), "203.0.113.1").status_code, 401);  // other names go on
    at(kStart + 600);
    EXPECT_EQ(login(credentials("alice", "right"), "203.0.113.1").status_code, 200);
}

// Twenty failures count only within ten minutes of the first; a success starts the count anew.
TEST_F(Login, NameCountKeepsToItsWindowAndASuccessClearsIt) {
    // next is shared across calls, so every failure comes from an address never used before and
    // only the name's count grows.
    auto fail_from_new_addresses = [&, next = 0](int times) mutable {
        for (int i = 0; i < times; ++i) login(credentials("alice", "wrong"), "198.51.100." + std::to_string(next++));
    };
    fail_from_new_addresses(19);
    // 19 more would make 38 if counted together; at kStart + 600 the count of the first 19 no
    // longer holds.
    at(kStart + 600);
    fail_from_new_addresses(19);
    EXPECT_EQ(login(credentials("alice", "right"), "203.0.113.1").status_code, 200);
    // After the success 19 fresh failures again stay under 20.
    fail_from_new_addresses(19);
    EXPECT_EQ(login(credentials("alice", "right"), "203.0.113.2").status_code, 200);
}

TEST_F(Login, IdleUnlockedRecordIsForgottenAfterTenMinutes) {
    for (int i = 0; i < 4; ++i) bad_login();
    at(kStart + 600);
    // With its failures at kStart, the record still stands at kStart + 600 and is gone one second
    // later.
    ASSERT_NE(attempts(), nullptr);
    at(kStart + 601);
    EXPECT_EQ(attempts(), nullptr);
    bad_login();
    // A new failure starts a new count at 1.
    EXPECT_EQ(attempts()->fails, 1u);
}

// Unique 15 KB X-Forwarded-For values once grew the panel without end.
TEST_F(Login, AttemptTablesStayBoundedWhateverClientsSend) {
    const std::string tail(15 * 1024, 'x');
    for (int i = 0; i < 4000; ++i) {
        // The clock moves one second every ten logins, 4000 logins in 400 seconds, so no record
        // runs out of time.
        at(kStart + i / 10);
        const std::string unique = std::to_string(i) + "-";
        login(credentials(unique + tail, "wrong"), unique + tail);
    }
    EXPECT_EQ(auth_.attempts.size(), kMaxAttemptRecords);
    EXPECT_EQ(auth_.name_attempts.size(), kMaxAttemptRecords);
    // The newest are kept, under their first 256 bytes.
    const std::string newest = "3999-" + tail;
    ASSERT_NE(attempts(newest.substr(0, 256)), nullptr);
    // Clients sharing their first 256 bytes share one record.
    EXPECT_EQ(attempts(newest.substr(0, 256) + "other"), attempts(newest));
    // The oldest record was dropped to make room.
    EXPECT_EQ(attempts("0-" + tail), nullptr);
}

TEST_F(Login, FullTableDropsUnlockedRecordsBeforeLockedOnes) {
    for (int i = 0; i < 5; ++i) bad_login();
    // Each new client fails once for an unknown name, filling the table past its limit.
    for (std::size_t i = 1; i < kMaxAttemptRecords + 10; ++i) {
        const std::string other = "a" + std::to_string(i);
        login(credentials(other, "x"), other);
    }
    EXPECT_EQ(auth_.attempts.size(), kMaxAttemptRecords);
    ASSERT_NE(attempts(), nullptr);
    // The locked record outlived the unlocked ones, so the lock still holds.
    expect_reply(good_login(), 429, kLockedBody);
}

// A full table of locked made-up names once pushed the account's own count out at every new
// name, so its guesses went on for ever.
TEST_F(Login, FloodOfMadeUpNamesLeavesTheAccountsCountInPlace) {
    int address = 0;
    auto fail_as = [&](const std::string& name, const std::string& password = "wrong") {
        return login(credentials(name, password), "198.18." + std::to_string(address++));
    };
    // 1100 names with 20 failures each, every one from a new address: every name gets locked and
    // the name table is full.
    for (int name = 0; name < 1100; ++name)
        for (int i = 0; i < 20; ++i) fail_as("flood-" + std::to_string(name));
    ASSERT_EQ(auth_.name_attempts.size(), kMaxAttemptRecords);

    for (int guess = 1; guess <= 40; ++guess) {
        // Each round: alice's 20 failures count and lock from the 21st on, while a new made-up
        // name still fails with 401.
        expect_reply(fail_as("alice"), guess <= 20 ? 401 : 429, guess <= 20 ? kWrongBody : kLockedBody);
        expect_reply(fail_as("new-" + std::to_string(guess)), 401, kWrongBody);
    }
    // Locked even for the right password.
    expect_reply(fail_as("alice", "right"), 429, kLockedBody);
    // Only alice, a real account, is in account_attempts; made-up names never enter it.
    EXPECT_EQ(auth_.account_attempts.size(), 1u);
}

TEST_F(Login, LockIsPerClientAddress) {
    for (int i = 0; i < 5; ++i) bad_login();
    EXPECT_EQ(login(credentials("alice", "right"), "192.0.2.8").status_code, 200);
    // Another address and even an empty one sign in; the name's count of five is far below its
    // lock.
    EXPECT_EQ(login(credentials("alice", "right"), "").status_code, 200);
    expect_reply(good_login(), 429, kLockedBody);
}

struct MissingCase {
    const char* name;
    Json body;
};

class MissingCredentials : public Login, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingCredentials, Answer400AndCountNothing) {
    expect_reply(login(GetParam().body), 400, kMissingBody);
    // No failure is counted and no session made for a body without usable credentials.
    EXPECT_TRUE(auth_.attempts.empty());
    EXPECT_TRUE(auth_.sessions.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingCredentials,
    ::testing::Values(MissingCase{"body_not_json", Json()}, MissingCase{"empty_object", Json::object()},
                      MissingCase{"body_an_array", Json::array({"alice", "right"})},
                      MissingCase{"username_a_number", Json{{"username", 1}, {"password", "right"}}},
                      MissingCase{"password_missing", Json{{"username", "alice"}}},
                      MissingCase{"password_null", Json{{"username", "alice"}, {"password", nullptr}}},
                      MissingCase{"username_empty", credentials("", "right")},
                      MissingCase{"password_empty", credentials("alice", "")}),
    [](const auto& info) { return std::string(info.param.name); });

struct PasswordCase {
    const char* name;
    std::vector<User> users;
    std::string username;
    std::string password;
    bool signs_in;
};

class PasswordTest : public Login, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordTest, SignsInOrCountsAFailure) {
    const auto& c = GetParam();
    // Each case replaces the account list.
    auth_.users = c.users;
    auto reply = login(credentials(c.username, c.password));
    if (c.signs_in) {
        EXPECT_EQ(reply.status_code, 200);
        EXPECT_EQ(reply.body.at("username"), c.username);
        EXPECT_EQ(attempts(), nullptr);
    } else {
        expect_reply(reply, 401, kWrongBody);
        ASSERT_NE(attempts(), nullptr);
        EXPECT_EQ(attempts()->fails, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordTest,
    ::testing::Values(
        PasswordCase{"unsalted", {{"bob", hex_digest("pw")}}, "bob", "pw", true},
        PasswordCase{"unsalted_wrong", {{"bob", hex_digest("pw")}}, "bob", "pw2", false},
        PasswordCase{"salted", {{"bob", "s4lt:" + hex_digest("s4ltpw")}}, "bob", "pw", true},
        PasswordCase{"salt_goes_first", {{"bob", "s4lt:" + hex_digest("pws4lt")}}, "bob", "pw", false},
        PasswordCase{"empty_salt", {{"bob", ":" + hex_digest("pw")}}, "bob", "pw", true},
        PasswordCase{"salt_with_colon_never_matches", {{"bob", "a:b:" + hex_digest("a:bpw")}}, "bob", "pw", false},
        PasswordCase{"name_letter_case_counts", {{"bob", hex_digest("pw")}}, "Bob", "pw", false},
        PasswordCase{"blank_around_name_does_not_match", {{"bob", hex_digest("pw")}}, " bob", "pw", false},
        PasswordCase{"password_not_trimmed", {{"bob", hex_digest("pw")}}, "bob", "pw ", false},
        PasswordCase{"first_of_two_same_names", {{"bob", hex_digest("one")}, {"bob", hex_digest("two")}}, "bob",
                     "one", true},
        PasswordCase{"second_of_two_same_names", {{"bob", hex_digest("one")}, {"bob", hex_digest("two")}}, "bob",
                     "two", true},
        PasswordCase{"other_name_same_password", {{"eve", hex_digest("pw")}}, "bob", "pw", false},
        PasswordCase{"no_accounts", {}, "bob", "pw", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Login, UpperCaseHashNeverMatches) {
    // The digest is compared as lower-case hex, so the same digest in upper case fails.
    auth_.users = {{"bob", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"}};  // SHA-256 of abc
    expect_reply(login(credentials("bob", "abc")), 401, kWrongBody);
}

TEST_F(Login, TwoLoginsGiveTwoSessionsAndLogoutRemovesOnlyItsOwn) {
    const std::string first = good_login().body.at("session").get<std::string>();
    const std::string second = good_login().body.at("session").get<std::string>();
    // Every login gets a session of its own.
    EXPECT_NE(first, second);
    EXPECT_TRUE(session_live(auth_, first, kStart));
    EXPECT_TRUE(session_live(auth_, second, kStart));

    HandlerReply logout = handle_logout(auth_, first);
    expect_reply(logout, 200, R"({"ok":true})");
    // The logout cookie is empty with Max-Age 0.
    EXPECT_EQ(logout.set_cookie, "qvk_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    EXPECT_FALSE(session_live(auth_, first, kStart));
    EXPECT_TRUE(session_live(auth_, second, kStart));
    EXPECT_EQ(auth_.sessions.size(), 1u);
}

// A login loop for one known password once kept every session for seven days.
TEST_F(Login, SessionsPerAccountStayBoundedAndTheOldestGoesFirst) {
    auth_ = new_auth_state("", {{"alice", hex_digest("right")}, {"bob", hex_digest("his")}});
    const std::string bobs = login(credentials("bob", "his")).body.at("session").get<std::string>();
    std::vector<std::string> alices;
    // 150 sessions for alice: the 50 oldest are dropped, leaving 100, plus bob's one.
    for (int i = 0; i < 150; ++i) alices.push_back(good_login().body.at("session").get<std::string>());

    EXPECT_FALSE(session_live(auth_, alices.front(), kStart)) << "answered like one that ran out";
    EXPECT_FALSE(session_live(auth_, alices[49], kStart));
    EXPECT_TRUE(session_live(auth_, alices[50], kStart));
    EXPECT_TRUE(session_live(auth_, alices.back(), kStart));
    EXPECT_TRUE(session_live(auth_, bobs, kStart));
    EXPECT_EQ(auth_.sessions.size(), kMaxSessionsPerAccount + 1);

    handle_logout(auth_, alices.back());
    good_login();
    // The logout freed a place, so the new login dropped nobody.
    EXPECT_TRUE(session_live(auth_, alices[50], kStart)) << "a logout left room";
}

TEST_F(Login, SessionLiveUntilTheSecondBeforeExpiry) {
    const std::string session = good_login().body.at("session").get<std::string>();
    // A session lives up to the second before kStart + 604800 and not at that second.
    EXPECT_TRUE(session_live(auth_, session, kStart + 604799));
    EXPECT_FALSE(session_live(auth_, session, kStart + 604800));
    EXPECT_TRUE(auth_.sessions.contains(session));  // run out, but stays until a logout names it
    // An empty session is never live.
    EXPECT_FALSE(session_live(auth_, "", kStart));
}

// Sessions that ran out once stayed until the process ended.
TEST_F(Login, NextLoginDropsTheSessionsThatRanOut) {
    const std::string first = good_login().body.at("session").get<std::string>();
    at(kStart + 100);
    const std::string second = good_login().body.at("session").get<std::string>();
    const std::string logged_out = good_login().body.at("session").get<std::string>();
    handle_logout(auth_, logged_out);

    at(kStart + 604799);
    // At kStart + 604799 first, second and third are stored; the logged-out one is gone.
    const std::string third = good_login().body.at("session").get<std::string>();
    EXPECT_EQ(auth_.sessions.size(), 3u) << "all still live";

    at(kStart + 604800);
    // This login drops first, which ran out at exactly kStart + 604800; second lasts until kStart
    // + 604900.
    const std::string fourth = good_login().body.at("session").get<std::string>();
    EXPECT_FALSE(auth_.sessions.contains(first));
    EXPECT_TRUE(session_live(auth_, second, kStart + 604800));
    at(kStart + 604900);
    bad_login();
    EXPECT_TRUE(auth_.sessions.contains(second)) << "only a login that adds a session drops any";
    good_login();
    // The next successful login drops second, leaving third, fourth and this fifth one.
    EXPECT_FALSE(auth_.sessions.contains(second));
    EXPECT_TRUE(auth_.sessions.contains(third));
    EXPECT_TRUE(auth_.sessions.contains(fourth));
    EXPECT_EQ(auth_.sessions.size(), 3u);
}

TEST_F(Login, LogoutRemovesARunOutSession) {
    const std::string session = good_login().body.at("session").get<std::string>();
    at(kStart + 604800);
    expect_reply(handle_logout(auth_, session), 200, R"({"ok":true})");
    // A logout removes even a session that ran out.
    EXPECT_TRUE(auth_.sessions.empty());
}

TEST_F(Login, LogoutOfUnknownOrNoSessionChangesNothing) {
    good_login();
    bad_login();
    const auto sessions = auth_.sessions;
    expect_reply(handle_logout(auth_, ""), 200, R"({"ok":true})");
    expect_reply(handle_logout(auth_, std::string(64, 'a')), 200, R"({"ok":true})");
    // An empty or unknown session gives the same 200 reply and leaves sessions and failure counts
    // as they were.
    EXPECT_EQ(auth_.sessions, sessions);
    ASSERT_NE(attempts(), nullptr);
    EXPECT_EQ(attempts()->fails, 1u);
}

}  // namespace
}  // namespace qvk
