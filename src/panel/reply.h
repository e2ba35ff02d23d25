#pragma once
// What every handler answers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "panel/http_status.h"
#include "panel/json.h"

namespace qvk {

struct HandlerReply {
    Json body;  // a JSON string goes out as its raw text; any other value as compact JSON
    std::uint16_t status_code = kStatusOk;
    std::string content_type;
    // When set, these bytes go out in place of body, unchanged and uncopied (page files, the
    // history); raw_owner keeps them alive and is null for bytes that live as long as the program.
    std::optional<std::string_view> raw_body{};
    std::shared_ptr<const void> raw_owner{};
    // When not empty, the value of a Set-Cookie line after the five fixed header lines.
    std::string set_cookie{};
};

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

inline HandlerReply json_reply(std::uint16_t status, Json body) {
    return HandlerReply{std::move(body), status, std::string(kJsonContentType), std::nullopt, nullptr, {}};
}

// {"error": text}: how a guard, a login and the control action refuse or fail.
inline HandlerReply error_reply(std::uint16_t status, std::string_view text) {
    return json_reply(status, {{"error", text}});
}

inline HandlerReply raw_reply(std::uint16_t status, std::string_view content_type, std::string_view bytes,
                              std::shared_ptr<const void> owner = nullptr) {
    return HandlerReply{Json(), status, std::string(content_type), bytes, std::move(owner), {}};
}

}  // namespace qvk
