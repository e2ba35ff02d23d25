/*
 * Writes text to standard error with WriteFile, looping while a write takes only part of it. When
 * there is no handle, a write fails or a write takes nothing, the rest is dropped silently.
 */
#include "platform/standard_error.h"

#include <algorithm>

#include <windows.h>

namespace qvk::platform {

void write_standard_error(std::string_view text) {
    HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
    while (!text.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), MAXDWORD));
        DWORD written = 0;
        if (!WriteFile(stream, text.data(), chunk, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

}  // namespace qvk::platform
