/*
 * Turns a Windows error code into "message (os error N)", taking the system's message with its
 * trailing line breaks, blanks and full stops removed.
 */
#include "platform/windows/error.h"

#include <string_view>

#include <windows.h>

#include "platform/windows/wide.h"

namespace qvk::platform::windows {
namespace {

// The message without the line break and full stop Windows ends it with; "" when there is none.
std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // With this flag FormatMessageW allocates the buffer itself, so the address of the pointer is
    // passed and LocalFree releases it; on failure length is 0 and the view is empty.
    const DWORD length = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring_view message(buffer, length);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' ||
                                message.back() == L'.'))
        message.remove_suffix(1);
    // A message that does not convert to UTF-8 counts as none.
    std::string text = to_utf8(message).value_or("");
    LocalFree(buffer);
    return text;
}

}  // namespace

std::string error_text(unsigned long code) {
    const std::string number = "os error " + std::to_string(code);
    const std::string message = system_message(code);
    return message.empty() ? number : message + " (" + number + ")";
}

std::string last_error_text() { return error_text(GetLastError()); }

}  // namespace qvk::platform::windows
