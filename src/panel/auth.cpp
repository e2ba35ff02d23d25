// Hashing, the account record, logins, logouts and sessions.
#include "panel/auth.h"

#include <algorithm>
#include <utility>

#include "panel/reply.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/random.h"

namespace qvk {
namespace {

constexpr std::size_t kSessionTokenBytes = 32;  // 64 hex characters

static_assert(kLockSeconds % 60 == 0, "the locked answer names whole minutes");
// Built once from kLockSeconds: 600 / 60 puts 10 minutes into the text that every locked answer
// sends.
const std::string kLockedMessage = "尝试次数过多，请 " + std::to_string(kLockSeconds / 60) + " 分钟后重试";
constexpr std::string_view kMissingCredentialsMessage = "请输入用户名和密码";
constexpr std::string_view kWrongCredentialsMessage = "用户名或密码错误";

// A hash without a colon is the bare digest of the password. Otherwise the part before the first
// colon is a salt put in front of the password, so "s1:abc…" matches when hex_digest("s1" +
// password) equals "abc…".
bool password_matches(const std::string& password, std::string_view pass_hash) {
    auto colon = pass_hash.find(':');
    if (colon == std::string_view::npos) return platform::constant_time_equal(hex_digest(password), pass_hash);
    std::string salted(pass_hash.substr(0, colon));
    salted += password;
    return platform::constant_time_equal(hex_digest(salted), pass_hash.substr(colon + 1));
}

bool is_account_name(const std::vector<User>& users, const std::string& name) {
    return std::any_of(users.begin(), users.end(), [&](const User& user) { return user.name == name; });
}

// Every account of that name is tried: names need not be unique.
bool credentials_match(const std::vector<User>& users, const std::string& name, const std::string& password) {
    for (const auto& user : users)
        if (user.name == name && password_matches(password, user.pass_hash)) return true;
    return false;
}

}  // namespace

// Locked records are never forgotten. Unlocked ones go once the last failure is more than
// kAttemptMemorySeconds old: last_fail 1000 is kept at now 1600 and forgotten at 1601.
bool AttemptTable::forgotten(const LoginAttempts& record, std::uint64_t now) {
    return !is_locked(record, now) && now > record.last_fail + kAttemptMemorySeconds;
}

bool AttemptTable::locked(std::string_view key, std::uint64_t now) const {
    const LoginAttempts* record = find(key, now);
    return record != nullptr && record->fails >= rule_.limit && is_locked(*record, now);
}

// A forgotten record reads as absent but stays in the map until make_room sweeps it, forget erases
// it or count_failure restarts it.
const LoginAttempts* AttemptTable::find(std::string_view key, std::uint64_t now) const {
    auto it = records_.find(cut(key));
    return it == records_.end() || forgotten(it->second, now) ? nullptr : &it->second;
}

void AttemptTable::count_failure(std::string_view key, std::uint64_t now) {
    std::string cut_key = cut(key);
    auto it = records_.find(cut_key);
    if (it == records_.end()) {
        make_room(now);
        it = records_.emplace(std::move(cut_key), LoginAttempts{}).first;
    }
    LoginAttempts& record = it->second;
    const bool window_over = rule_.window && now >= record.first_fail + *rule_.window;
    // The count restarts at one for a fresh, forgotten or out-of-window record. With kNameRule,
    // first_fail 1000 and a failure at 1600, the window is over and fails goes back to 1.
    if (record.fails == 0 || forgotten(record, now) || window_over) record = LoginAttempts{0, 0, now, now};
    ++record.fails;
    record.last_fail = now;
    // The failure that reaches the limit locks. Each later failure at or above it pushes
    // locked_until to now + kLockSeconds again.
    if (record.fails >= rule_.limit) record.locked_until = now + kLockSeconds;
}

void AttemptTable::make_room(std::uint64_t now) {
    if (!capacity_ || records_.size() < *capacity_) return;
    std::erase_if(records_, [now](const auto& entry) { return forgotten(entry.second, now); });
    if (records_.size() < *capacity_) return;
    // Unlocked records go before locked ones, each kind oldest first.
    auto eviction_order = [now](const auto& entry) {
        return std::pair(is_locked(entry.second, now), entry.second.last_fail);
    };
    // Exactly one record is erased, enough for the single insert that count_failure makes next.
    records_.erase(std::min_element(records_.begin(), records_.end(), [&](const auto& a, const auto& b) {
        return eviction_order(a) < eviction_order(b);
    }));
}

void SessionTable::add(const std::string& token, std::uint64_t expiry, const std::string& account) {
    // Removing first clears the token's old expiry and account entries, so the three indexes never
    // hold stale pairs.
    remove(token);
    sessions_.emplace(token, Session{expiry, account});
    by_expiry_.emplace(expiry, token);
    auto& tokens = by_account_[account];
    tokens.push_back(token);
    // The front token is copied because remove erases the deque element it refers to. The 101st
    // session of an account drops its oldest.
    if (tokens.size() > kMaxSessionsPerAccount) remove(std::string(tokens.front()));
}

void SessionTable::remove(const std::string& token) {
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    by_expiry_.erase({it->second.expiry, token});
    auto account = by_account_.find(it->second.account);
    auto& tokens = account->second;
    tokens.erase(std::find(tokens.begin(), tokens.end(), token));
    if (tokens.empty()) by_account_.erase(account);
    sessions_.erase(it);
}

// by_expiry_ is ordered by expiry, so the loop takes from its front until an expiry lies past now.
// Each token is copied because remove erases the set entry that holds it.
void SessionTable::drop_run_out(std::uint64_t now) {
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) remove(std::string(by_expiry_.begin()->second));
}

std::optional<std::uint64_t> SessionTable::expiry(const std::string& token) const {
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    return it->second.expiry;
}

// Max-Age is kSessionSeconds, 604800 seconds or seven days, the same span handle_login adds for
// the session's expiry.
std::string session_cookie(std::string_view session) {
    return "qvk_session=" + std::string(session) + "; Path=/; Max-Age=" + std::to_string(kSessionSeconds) +
           "; HttpOnly; SameSite=Strict";
}

AuthState new_auth_state(std::string token, std::vector<User> users) {
    AuthState auth;
    auth.token = std::move(token);
    auth.users = std::move(users);
    return auth;
}

// Each byte becomes two lowercase digits, high nibble first: byte 0xA5 gives "a5", so n bytes give
// 2n characters.
std::string hex_encode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::string hex_digest(std::string_view text) { return hex_encode(platform::sha256(text)); }

// Live means strictly before expiry. A session expiring at 1000 is already dead at now 1000, even
// while drop_run_out has not yet removed it.
bool session_live(const AuthState& auth, std::string_view session, std::uint64_t now) {
    if (session.empty()) return false;
    auto expiry = auth.sessions.expiry(std::string(session));
    return expiry && now < *expiry;
}

HandlerReply handle_login(AuthState& auth, const std::string& client, const Json& body) {
    const std::uint64_t now = platform::unix_seconds();
    // The address lock is checked before the body is read, so a locked client gets the same answer
    // whatever it sends.
    if (auth.attempts.locked(client, now)) return error_reply(kStatusTooManyRequests, kLockedMessage);

    const std::string name = json_string_member(body, "username").value_or("");
    const std::string password = json_string_member(body, "password").value_or("");
    // Missing credentials answer with kStatusBadRequest and count against no table.
    if (name.empty() || password.empty()) return error_reply(kStatusBadRequest, kMissingCredentialsMessage);
    // Every client can name itself in X-Forwarded-For, so the address count alone stops nobody.
    // The accounts' counts sit apart, where a flood of made-up names cannot push them out.
    AttemptTable& names = is_account_name(auth.users, name) ? auth.account_attempts : auth.name_attempts;
    if (names.locked(name, now)) return error_reply(kStatusTooManyRequests, kLockedMessage);

    if (!credentials_match(auth.users, name, password)) {
        auth.attempts.count_failure(client, now);
        names.count_failure(name, now);
        return error_reply(kStatusUnauthorized, kWrongCredentialsMessage);
    }
    std::string session = hex_encode(platform::secure_random_bytes(kSessionTokenBytes));
    // A success wipes both records, so earlier failures no longer count toward a lock.
    auth.attempts.forget(client);
    names.forget(name);
    // Run-out sessions are purged at each login, before the new one is added.
    auth.sessions.drop_run_out(now);
    auth.sessions.add(session, now + kSessionSeconds, name);
    HandlerReply reply = json_reply(kStatusOk, {{"ok", true}, {"session", session}, {"username", name}});
    reply.set_cookie = session_cookie(session);
    return reply;
}

HandlerReply handle_logout(AuthState& auth, const std::string& session) {
    // remove ignores an unknown or empty token, and the clearing cookie is sent either way.
    auth.sessions.remove(session);
    HandlerReply reply = json_reply(kStatusOk, {{"ok", true}});
    reply.set_cookie = std::string(kClearedSessionCookie);
    return reply;
}

}  // namespace qvk
