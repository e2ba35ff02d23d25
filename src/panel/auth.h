#pragma once
// Accounts, the first-run administrator, logins, logouts and sessions.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "panel/json.h"
#include "panel/reply.h"

namespace qvk {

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
};

struct AuthState {
    std::string token;  // trimmed token.txt; "" authorises nothing
    std::vector<User> users;
    std::unordered_map<std::string, std::uint64_t> sessions;  // token -> expiry (Unix seconds)
    std::unordered_map<std::string, LoginAttempts> attempts;  // client address -> failures
};

inline constexpr std::uint32_t kLoginAttemptLimit = 5;
inline constexpr std::uint64_t kLockSeconds = 600;
inline constexpr std::uint64_t kSessionSeconds = 604800;

AuthState new_auth_state(std::string token, std::vector<User> users);

// Reads users.json; on first run (missing or unreadable) creates the administrator account.
// Never fails: a file that reads in neither form gives no accounts and one log line.
std::vector<User> load_users(const std::filesystem::path& path);

// The accounts of a users.json text: form User when it holds at least one account, else form
// NewUser (each as name and "salt:hash"); nullopt when both forms fail.
std::optional<std::vector<User>> read_users_json(std::string_view text);

std::string hex_encode(std::string_view bytes);
std::string hex_digest(std::string_view text);  // SHA-256 as 64 lowercase hex characters

// Equal length and bytes, compared in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// A session is live while now < its expiry.
bool session_live(const AuthState& auth, std::string_view session, std::uint64_t now);

// The first X-Forwarded-For value when the peer is a loopback address, else the peer itself.
std::string client_address(std::string_view headers, std::string_view peer_address);
// The qvk_session cookie's value, "" when the request carries none.
std::string session_token(std::string_view headers);

// Called with the AuthState lock held.
HandlerReply handle_login(AuthState& auth, const std::string& client, const Json& body);
HandlerReply handle_logout(AuthState& auth, const std::string& session);

}  // namespace qvk
