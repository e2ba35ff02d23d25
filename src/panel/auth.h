#pragma once
// Accounts, the first-run administrator, logins, logouts and sessions.
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "panel/json.h"

namespace qvk {

struct HandlerReply;

struct User {
    std::string name;
    std::string pass_hash;  // hex_digest(password), or "salt:hex_digest(salt + password)"
};

struct NewUser {
    std::string username;
    std::string salt;
    std::string hash;
};

struct LoginAttempts {
    std::uint32_t fails = 0;
    std::uint64_t locked_until = 0;  // Unix seconds
    std::uint64_t first_fail = 0;    // Unix seconds: the first failure that still counts
    std::uint64_t last_fail = 0;     // Unix seconds
};

inline constexpr std::uint32_t kLoginAttemptLimit = 5;       // per client address
inline constexpr std::uint32_t kNameAttemptLimit = 20;       // per account name, over all addresses
inline constexpr std::uint64_t kLockSeconds = 600;
inline constexpr std::uint64_t kAttemptMemorySeconds = 600;  // an idle, unlocked record is forgotten after this
inline constexpr std::size_t kMaxAttemptRecords = 1024;
inline constexpr std::size_t kMaxAttemptKeyBytes = 256;
inline constexpr std::uint64_t kSessionSeconds = 604800;
inline constexpr std::size_t kMaxSessionsPerAccount = 100;

struct AttemptRule {
    std::uint32_t limit;  // the failure that reaches it locks the key for kLockSeconds
    // Failures count only within this many seconds of the first one; none: until a success.
    std::optional<std::uint64_t> window;
};
inline constexpr AttemptRule kAddressRule{kLoginAttemptLimit, std::nullopt};
inline constexpr AttemptRule kNameRule{kNameAttemptLimit, kAttemptMemorySeconds};

// Failed logins by key. Keys are cut at kMaxAttemptKeyBytes, and a record that is not locked
// and whose last failure lies more than kAttemptMemorySeconds back is gone. A table for keys
// that clients choose keeps at most its capacity, whatever they send (the oldest go first,
// locked ones last); one for keys of a fixed few, such as the account names, drops nothing.
class AttemptTable {
public:
    explicit AttemptTable(AttemptRule rule, std::optional<std::size_t> capacity = kMaxAttemptRecords)
        : rule_(rule), capacity_(capacity) {}

    bool locked(std::string_view key, std::uint64_t now) const;
    void count_failure(std::string_view key, std::uint64_t now);
    void forget(std::string_view key) { records_.erase(cut(key)); }
    // The key's record while it still counts; null when there is none.
    const LoginAttempts* find(std::string_view key, std::uint64_t now) const;
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }

private:
    static std::string cut(std::string_view key) { return std::string(key.substr(0, kMaxAttemptKeyBytes)); }
    static bool is_locked(const LoginAttempts& record, std::uint64_t now) { return now < record.locked_until; }
    static bool forgotten(const LoginAttempts& record, std::uint64_t now);
    void make_room(std::uint64_t now);

    AttemptRule rule_;
    std::optional<std::size_t> capacity_;  // none: unbounded
    std::unordered_map<std::string, LoginAttempts> records_;
};

// Open sessions: session token -> expiry (Unix seconds) and account. One that has run out stays
// until a logout names it or drop_run_out takes it; the index by expiry makes that cheap. An
// account keeps at most kMaxSessionsPerAccount: one more drops its oldest.
class SessionTable {
public:
    // Replaces the expiry and account of a token that is already there, as a new session.
    void add(const std::string& token, std::uint64_t expiry, const std::string& account = {});
    void remove(const std::string& token);
    // Drops every session whose expiry is at or before now.
    void drop_run_out(std::uint64_t now);

    std::optional<std::uint64_t> expiry(const std::string& token) const;
    bool contains(const std::string& token) const { return sessions_.contains(token); }
    std::size_t size() const { return sessions_.size(); }
    bool empty() const { return sessions_.empty(); }
    bool operator==(const SessionTable&) const = default;

private:
    struct Session {
        std::uint64_t expiry = 0;
        std::string account;
        bool operator==(const Session&) const = default;
    };
    std::unordered_map<std::string, Session> sessions_;
    std::set<std::pair<std::uint64_t, std::string>> by_expiry_;
    std::unordered_map<std::string, std::deque<std::string>> by_account_;  // tokens, oldest first
};

struct AuthState {
    std::string token;  // trimmed token.txt; "" authorises nothing
    std::vector<User> users;
    SessionTable sessions;
    AttemptTable attempts{kAddressRule};                       // client address -> failures
    AttemptTable name_attempts{kNameRule};                     // a name that is no account -> failures
    AttemptTable account_attempts{kNameRule, std::nullopt};    // an account's name -> failures
};

AuthState new_auth_state(std::string token, std::vector<User> users);

// Reads users.json; on first run (no users.json at all) creates the administrator account:
// the note with its password first, users.json only after it (none when the note cannot be
// written), one start at a time on a folder. Never fails: a file that cannot be read, is no
// regular file or reads in neither form gives no accounts and one log line, and is left as it is.
std::vector<User> load_users(const std::string& path);

// The accounts of a users.json text: form User when it holds at least one account, else form
// NewUser (each as name and "salt:hash"); nullopt when both forms fail.
std::optional<std::vector<User>> read_users_json(std::string_view text);

std::string hex_encode(std::string_view bytes);
std::string hex_digest(std::string_view text);  // SHA-256 as 64 lowercase hex characters

// A session is live while now < its expiry.
bool session_live(const AuthState& auth, std::string_view session, std::uint64_t now);

// The first X-Forwarded-For value when the peer is a loopback address, else the peer itself.
std::string client_address(std::string_view headers, std::string_view peer_address);
// The qvk_session cookie's value, "" when the request carries none.
std::string session_token(std::string_view headers);

// The cookie values of the login and logout answers.
std::string session_cookie(std::string_view session);
inline constexpr std::string_view kClearedSessionCookie = "qvk_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";

// Called with the AuthState lock held.
HandlerReply handle_login(AuthState& auth, const std::string& client, const Json& body);
HandlerReply handle_logout(AuthState& auth, const std::string& session);

}  // namespace qvk
