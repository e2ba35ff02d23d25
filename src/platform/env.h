#pragma once
// Environment variables.
//  - get_env: the value, or nullopt when unset or not valid UTF-8 (such a value counts as unset).
//  - set_env: replaces the value; false with errno set on failure. Call before other threads start.
#include <optional>
#include <string>

namespace qvk::platform {

std::optional<std::string> get_env(const char* name);
bool set_env(const char* name, const std::string& value);

}  // namespace qvk::platform
