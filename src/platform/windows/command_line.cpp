#include "platform/windows/command_line.h"

#include "platform/windows/wide.h"

namespace qvk::platform::windows {

std::wstring quote_argument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(argument);
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as themselves unless a quote follows; then each is doubled and
        // the quote escaped.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        quoted += c;
        backslashes = 0;
    }
    // Before the closing quote they would escape it.
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::string>& args) {
    std::wstring line = L"\"";
    line += program;
    line += L'"';
    for (const auto& argument : args) {
        line += L' ';
        line += quote_argument(to_wide(argument));
    }
    return line;
}

}  // namespace qvk::platform::windows
