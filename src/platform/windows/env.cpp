/*
 * Reads and sets environment variables through the wide Windows functions, converting names and
 * values between UTF-8 and UTF-16.
 */
#include "platform/env.h"

#include <windows.h>

#include "platform/windows/error.h"
#include "platform/windows/wide.h"

namespace qvk::platform {

std::optional<std::string> get_env(const char* name) {
    const std::wstring wide_name = windows::to_wide(name);
    std::wstring value(64, L'\0');
    for (;;) {
        // Clearing the last error first tells an empty variable (length 0, no error) from a
        // missing one.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        // A length below the buffer size is the value's own length; otherwise it is the size
        // needed, and the call repeats with that.
        if (length < value.size()) {
            value.resize(length);
            return windows::to_utf8(value);
        }
        value.resize(length);  // the size asked for, terminator included
    }
}

std::optional<std::string> set_env(const char* name, const std::string& value) {
    if (SetEnvironmentVariableW(windows::to_wide(name).c_str(), windows::to_wide(value).c_str()) == 0)
        return windows::last_error_text();
    return std::nullopt;
}

}  // namespace qvk::platform
