#pragma once
// Finding a program by name without starting one: each folder of PATH in order (";"-separated,
// empty entries skipped, a folder may stand in quotes; the working directory is not searched),
// the folder and the name joined with "\", ".exe" added unless the name ends in it (any case).
// A name with "\" or "/" is tested as it is, ".exe" added the same way.
#include <optional>
#include <string>
#include <string_view>

namespace qvk::platform::windows {

// The program's full path, or nullopt when no folder holds a file of that name.
std::optional<std::wstring> search_program(std::wstring_view name);

}  // namespace qvk::platform::windows
