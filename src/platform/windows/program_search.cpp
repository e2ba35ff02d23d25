/*
 * Looks up a program file on Windows without starting it. search_program either hands a name that
 * has a separator straight to program_at, or joins it to each PATH folder in turn. program_at adds
 * the extension, requires an existing file that is not a directory, and returns its full path. The
 * first folder that yields a file wins. PATH is read afresh on each search.
 */
#include "platform/windows/program_search.h"

#include <vector>

#include <windows.h>

#include "platform/env.h"
#include "platform/windows/wide.h"

namespace qvk::platform::windows {
namespace {

constexpr std::wstring_view kProgramExtension = L".exe";

std::vector<std::wstring> path_folders() {
    // An unset PATH gives an empty list, so only names with a separator can then be found.
    const std::wstring list = to_wide(get_env("PATH").value_or(""));
    std::vector<std::wstring> folders;
    std::wstring_view rest = list;
    while (!rest.empty()) {
        const std::size_t end = rest.find(L';');
        std::wstring_view folder = rest.substr(0, end);
        // Quotes are stripped only when they stand at both ends: "\"C:\\Tools\"" gives C:\Tools,
        // while a lone quote stays part of the folder.
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
            folder = folder.substr(1, folder.size() - 2);
        if (!folder.empty()) folders.emplace_back(folder);
        // The last entry has no ';'. With "a;" the rest is empty after "a", and the loop ends.
        if (end == std::wstring_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return folders;
}

bool ends_with_extension(std::wstring_view name) {
    const auto size = static_cast<int>(kProgramExtension.size());
    // CompareStringOrdinal with TRUE compares without regard to case, so "TOOL.EXE" matches
    // ".exe".
    return name.size() >= kProgramExtension.size() &&
           CompareStringOrdinal(name.data() + name.size() - kProgramExtension.size(), size, kProgramExtension.data(),
                                size, TRUE) == CSTR_EQUAL;
}

bool is_regular_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring full_path(const std::wstring& path) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        // Failure keeps the path as it was given rather than failing the search.
        if (length == 0) return path;
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        // A buffer that is too small gets back the size it needs, counting the terminator. Success
        // returns the length without it, which is below the buffer size, so the second round ends.
        full.resize(length);
    }
}

std::optional<std::wstring> program_at(std::wstring path) {
    // "tool" becomes "tool.exe", while "tool.EXE" is left as it is.
    if (!ends_with_extension(path)) path += kProgramExtension;
    if (!is_regular_file(path)) return std::nullopt;
    return full_path(path);
}

}  // namespace

std::optional<std::wstring> search_program(std::wstring_view name) {
    // An embedded NUL would cut the name short at the Windows calls, so such a name is refused
    // outright.
    if (name.empty() || name.find(L'\0') != std::wstring_view::npos) return std::nullopt;
    if (name.find_first_of(L"\\/") != std::wstring_view::npos) return program_at(std::wstring(name));
    for (const auto& folder : path_folders()) {
        // A doubled "\\" after a folder that ends in one reads as one.
        if (auto found = program_at(folder + L"\\" + std::wstring(name))) return found;
    }
    return std::nullopt;
}

}  // namespace qvk::platform::windows
