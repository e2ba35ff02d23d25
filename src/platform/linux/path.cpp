/*
 * Path helpers for "/" separators. File names compare byte for byte, and every name component is
 * accepted as plain.
 */
#include "platform/path.h"

namespace qvk::platform {

// join_path("a", "b") and join_path("a/", "b") both give "a/b"; an empty dir gives "b".
std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

// Keeps the trailing slash: "x/y/z" gives "x/y/", and "z" gives an empty view.
std::string_view folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

bool plain_name_component(std::string_view) { return true; }

bool same_file_name(std::string_view a, std::string_view b) { return a == b; }

}  // namespace qvk::platform
