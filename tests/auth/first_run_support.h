#pragma once
// What the tests of a first start share: the creation line, the note's password, the
// administrator's login.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "panel/json.h"
#include "support/http_client.h"

namespace qvk::test {

inline constexpr std::string_view kCreatedLine = "[auth] 已创建管理员账号，初始口令见 ";

// The password line of the note; "" when it has none.
inline std::string password_in(const std::string& note) {
    const std::string marker = "\n口令：";
    auto at = note.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    return note.substr(at, note.find('\n', at) - at);
}

// qvk-panel takes /opt/qvk over its working directory when it exists.
inline bool working_dir_is_data_dir() { return !std::filesystem::is_directory("/opt/qvk"); }

// The status of a login as admin with the password.
inline int admin_login_status(std::uint16_t port, const std::string& password) {
    Json body{{"username", "admin"}, {"password", password}};
    return post(port, "/api/login", dump_json(body)).status;
}

}  // namespace qvk::test
