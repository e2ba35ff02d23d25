/*
 * Applies Windows rules to path text: it joins and splits on either separator, keeps a drive
 * prefix such as "C:" intact, and judges whether one component is a plain file name. A component
 * is refused for a forbidden character, a trailing dot or blank, a device name such as NUL or
 * COM1, or a character that the ANSI code page turns into ASCII by best fit. same_file_name
 * compares two names ignoring case and any trailing dots and blanks.
 */
#include "platform/path.h"

#include <algorithm>
#include <array>
#include <string>

#include <windows.h>

#include "platform/windows/best_fit.h"
#include "platform/windows/wide.h"

namespace qvk::platform {
namespace {

constexpr std::string_view kNameForbidden = "<>:\"|?*";
constexpr std::array<std::string_view, 6> kDeviceNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
// COM and LPT take a digit, the Latin-1 superscripts ¹ ² ³ among them.
constexpr std::array<std::string_view, 13> kPortNumbers = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                                           "\u00b9", "\u00b2", "\u00b3"};

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_bare_drive(std::string_view dir) {
    auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return dir.size() == 2 && ascii_letter(dir[0]) && dir[1] == ':';
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view without_trailing(std::string_view text, std::string_view dropped) {
    while (!text.empty() && dropped.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    return text;
}

// The part before the first dot decides, blanks before that dot ignored: "nul.gguf" and
// "CON .txt" name devices.
bool reserved_device_name(std::string_view component) {
    // The name is cut at the first dot, its trailing blanks are dropped and it is upper-cased:
    // "CON .txt" gives "CON " and then "CON", and "nul.gguf" gives "NUL".
    std::string base(without_trailing(component.substr(0, component.find('.')), " "));
    std::transform(base.begin(), base.end(), base.begin(), ascii_upper);
    if (std::find(kDeviceNames.begin(), kDeviceNames.end(), base) != kDeviceNames.end()) return true;
    if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
    // What follows COM or LPT must be exactly one listed digit: "COM1" is reserved, but "COM10"
    // and a bare "COM" are not.
    const std::string_view number = std::string_view(base).substr(3);
    return std::find(kPortNumbers.begin(), kPortNumbers.end(), number) != kPortNumbers.end();
}

}  // namespace

namespace windows {

bool best_fit_gives_ascii(std::string_view utf8, UINT code_page) {
    // The UTF code pages encode every character exactly, so no character can come out as ASCII.
    if (code_page == CP_UTF8 || code_page == CP_UTF7) return false;
    const std::wstring wide = to_wide(utf8);
    for (std::size_t i = 0; i < wide.size();) {
        // A surrogate pair is converted as one character; a lone surrogate is converted alone.
        const bool pair = IS_HIGH_SURROGATE(wide[i]) && i + 1 < wide.size() && IS_LOW_SURROGATE(wide[i + 1]);
        const int length = pair ? 2 : 1;
        if (wide[i] >= 0x80) {
            char bytes[8];
            BOOL used_default = FALSE;
            const int size = WideCharToMultiByte(code_page, 0, wide.data() + i, length, bytes, sizeof bytes, nullptr,
                                                 &used_default);
            const bool ascii = size > 0 && std::all_of(bytes, bytes + size, [](char c) {
                return static_cast<unsigned char>(c) < 0x80;
            });
            // A substituted default character does not count; only a real mapping onto ASCII bytes
            // does.
            if (ascii && !used_default) return true;
        }
        i += static_cast<std::size_t>(length);
    }
    return false;
}

}  // namespace windows

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    // No separator is added after a bare drive: "C:" and "x" give "C:x", not "C:\x".
    if (!out.empty() && !is_separator(out.back()) && !is_bare_drive(out)) out.push_back('\\');
    out.append(name);
    return out;
}

std::string_view folder_of(std::string_view path) {
    const std::size_t separator = path.find_last_of("\\/");
    // The separator is kept: "C:\a\b" gives "C:\a\". Without any separator, "C:b" gives "C:" and
    // "b" gives an empty view.
    if (separator != std::string_view::npos) return path.substr(0, separator + 1);
    return is_bare_drive(path.substr(0, 2)) ? path.substr(0, 2) : std::string_view();
}

bool plain_name_component(std::string_view component) {
    // An empty component passes, since it holds nothing to refuse.
    if (component.empty()) return true;
    if (component.find_first_of(kNameForbidden) != std::string_view::npos) return false;
    if (component.back() == '.' || component.back() == ' ') return false;
    // An engine that takes its arguments in the ANSI code page would see "．．＼x" as "..\x".
    if (windows::best_fit_gives_ascii(component, GetACP())) return false;
    return !reserved_device_name(component);
}

bool same_file_name(std::string_view a, std::string_view b) {
    // Trailing dots and blanks are dropped before the comparison, and the ordinal compare ignores
    // case, so "a.txt. " matches "A.TXT".
    const std::wstring wide_a = windows::to_wide(without_trailing(a, ". "));
    const std::wstring wide_b = windows::to_wide(without_trailing(b, ". "));
    return CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace qvk::platform
