#include "platform/env.h"

#include <cstdlib>

#include "text/text.h"

namespace qvk::platform {

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!qvk::is_valid_utf8(text)) return std::nullopt;
    return text;
}

bool set_env(const char* name, const std::string& value) {
    return ::setenv(name, value.c_str(), 1) == 0;
}

}  // namespace qvk::platform
