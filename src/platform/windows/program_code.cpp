/*
 * Decides whether a path names a .dll or .exe file in the running program's own folder, and limits
 * where the system looks for DLLs. loaded_by_program tests the path as written and then its
 * resolved form. Each test needs the name's ending and a parent folder that resolves to the
 * program's folder.
 */
#include "platform/program_code.h"

#include <optional>
#include <string_view>

#include <windows.h>

#include "platform/file.h"
#include "platform/path.h"
#include "platform/windows/wide.h"

namespace qvk::platform {
namespace {

std::optional<std::string> program_folder() {
    std::wstring program(MAX_PATH, L'\0');
    for (;;) {
        // A length equal to the buffer size means the name was cut off, so the buffer doubles
        // (260, 520, ...) and the call repeats; 0 means the call failed.
        const DWORD length = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
        if (length == 0) return std::nullopt;
        if (length < program.size()) {
            program.resize(length);
            break;
        }
        program.resize(program.size() * 2);
    }
    const auto utf8 = windows::to_utf8(program);
    if (!utf8) return std::nullopt;
    return resolved_path(std::string(folder_of(*utf8)));
}

bool ends_in_program_code(std::string_view name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    if (name.size() < 4) return false;
    std::string ending(name.substr(name.size() - 4));
    for (char& c : ending) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return ending == ".dll" || ending == ".exe";
}

bool in_folder(const std::string& folder, std::string_view path) {
    const std::string parent(folder_of(path));
    // A path with no folder part lies in the working directory, so "." is resolved in its place.
    const auto resolved = resolved_path(parent.empty() ? "." : parent);
    return resolved && same_file_name(*resolved, folder);
}

}  // namespace

void restrict_library_search() { (void)SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

bool loaded_by_program(const std::string& path) {
    const auto folder = program_folder();
    if (!folder) return false;
    const std::string_view name = std::string_view(path).substr(folder_of(path).size());
    if (ends_in_program_code(name) && in_folder(*folder, path)) return true;
    // A path whose written form fails the test may still resolve into the program folder, so the
    // resolved path is tested the same way.
    const auto target = resolved_path(path);
    if (!target) return false;
    return ends_in_program_code(std::string_view(*target).substr(folder_of(*target).size())) &&
           in_folder(*folder, *target);
}

}  // namespace qvk::platform
