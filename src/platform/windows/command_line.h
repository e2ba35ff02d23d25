#pragma once
// Command lines that the C runtime of the started program splits back into exactly the
// arguments given (the MSVCRT rules: blanks and tabs separate, quotes group, backslashes are
// literal except before a quote).
#include <string>
#include <string_view>
#include <vector>

namespace qvk::platform::windows {

// One argument as it must stand in a command line.
std::wstring quote_argument(std::wstring_view argument);

// The program path quoted as the first word (a path holds no quote), then each argument.
std::wstring command_line(std::wstring_view program, const std::vector<std::string>& args);

}  // namespace qvk::platform::windows
