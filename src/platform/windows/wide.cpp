/*
 * Converts between UTF-8 and UTF-16 with the Windows code-page calls. Each conversion makes two
 * calls: one to measure the output, then one to fill it. Lengths above INT_MAX throw length_error,
 * because the calls take int.
 */
#include "platform/windows/wide.h"

#include <climits>
#include <stdexcept>

#include <windows.h>

#include "text/text.h"

namespace qvk::platform::windows {
namespace {

int checked_length(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long for a Windows call");
    return static_cast<int>(size);
}

}  // namespace

std::wstring to_wide(std::string_view utf8) {
    // The input is made valid first, so the conversion never meets a bad byte, and to_wide has no
    // failure case.
    const std::string valid = decode_utf8_lossy(utf8);
    const int length = checked_length(valid.size());
    // Empty input returns at once, since a measuring call that returns 0 would otherwise read as a
    // failure.
    if (length == 0) return {};
    std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, valid.data(), length, nullptr, 0)),
                      L'\0');
    MultiByteToWideChar(CP_UTF8, 0, valid.data(), length, wide.data(), static_cast<int>(wide.size()));
    return wide;
}

std::optional<std::string> to_utf8(std::wstring_view wide) {
    const int length = checked_length(wide.size());
    if (length == 0) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, nullptr, 0, nullptr,
                                         nullptr);
    // WC_ERR_INVALID_CHARS makes an unpaired surrogate fail with 0 instead of being replaced.
    if (size == 0) return std::nullopt;
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

}  // namespace qvk::platform::windows
