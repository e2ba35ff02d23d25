/*
 * Reads and sets environment variables. get_env gives nullopt for an unset variable and for a
 * value that is not valid UTF-8. set_env overwrites any existing value and gives the OS error text
 * on failure, nullopt on success.
 */
#include "platform/env.h"

#include <cstdlib>

#include "platform/os_error.h"
#include "text/text.h"

namespace qvk::platform {

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!qvk::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> set_env(const char* name, const std::string& value) {
    if (::setenv(name, value.c_str(), 1) != 0) return os_error_text(last_os_error());
    return std::nullopt;
}

}  // namespace qvk::platform
