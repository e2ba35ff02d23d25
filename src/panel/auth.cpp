// Placeholder until the accounts module lands: no accounts, every login refused.
#include "panel/auth.h"

namespace qvk {

AuthState new_auth_state(std::string token, std::vector<User> users) {
    AuthState auth;
    auth.token = std::move(token);
    auth.users = std::move(users);
    return auth;
}

std::vector<User> load_users(const std::filesystem::path&) { return {}; }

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

std::string hex_digest(std::string_view) { return {}; }

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool session_live(const AuthState& auth, std::string_view session, std::uint64_t now) {
    if (session.empty()) return false;
    auto it = auth.sessions.find(std::string(session));
    return it != auth.sessions.end() && now < it->second;
}

std::string client_address(std::string_view, std::string_view peer_address) { return std::string(peer_address); }
std::string session_token(std::string_view) { return {}; }

HandlerReply handle_login(AuthState&, const std::string&, const Json&) {
    return json_reply(401, {{"error", "用户名或密码错误"}});
}

HandlerReply handle_logout(AuthState&, const std::string&) { return json_reply(200, {{"ok", true}}); }

}  // namespace qvk
