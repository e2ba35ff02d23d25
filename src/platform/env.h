#pragma once
// Environment variables.
// Names and values are UTF-8 (Windows: UTF-16 at the wide calls, GetEnvironmentVariableW and
// SetEnvironmentVariableW).
//  - get_env: the value, or nullopt when unset or not valid Unicode (such a value counts as unset).
//  - set_env: replaces the value; nullopt once done, else the error text (os_error_text).
//    Call before other threads start.
#include <optional>
#include <string>

namespace qvk::platform {

std::optional<std::string> get_env(const char* name);
[[nodiscard]] std::optional<std::string> set_env(const char* name, const std::string& value);

}  // namespace qvk::platform
