#include "platform/os_texts.h"

namespace qvk::platform {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_bare_drive(std::string_view dir) {
    auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return dir.size() == 2 && ascii_letter(dir[0]) && dir[1] == ':';
}

}  // namespace

std::string_view other_port_advice() {
    return "    set QVK_PORT=8095\n"
           "    qvk-panel.exe\n";
}

std::string_view no_engine_text() { return "找不到 aria2c 或 curl。Windows 10 以上自带 curl.exe，请确认 PATH"; }

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && !is_separator(out.back()) && !is_bare_drive(out)) out.push_back('\\');
    out.append(name);
    return out;
}

std::string_view folder_of(std::string_view path) {
    const std::size_t separator = path.find_last_of("\\/");
    if (separator != std::string_view::npos) return path.substr(0, separator + 1);
    return is_bare_drive(path.substr(0, 2)) ? path.substr(0, 2) : std::string_view();
}

std::string path_beside(std::string_view path, std::string_view name) {
    std::string out(folder_of(path));
    out.append(name);
    return out;
}

bool runs_shell_scripts() { return false; }

}  // namespace qvk::platform
