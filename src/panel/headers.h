#pragma once
// Reading the request's header text (header lines joined with "\n"). A "\r" before a "\n"
// belongs to the line break; names are compared without regard to letter case.
#include <optional>
#include <string_view>

#include "panel/text.h"

namespace qvk {

// Calls visit(line) for each header line in order until it returns true.
template <class Visit>
void for_each_header_line(std::string_view headers, Visit visit) {
    while (!headers.empty()) {
        auto end = headers.find('\n');
        std::string_view line = headers.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (visit(line)) return;
        if (end == std::string_view::npos) return;
        headers.remove_prefix(end + 1);
    }
}

// The trimmed text after the colon of a line that begins with lower_prefix (a lower-case
// header name followed by its colon, no blank between), letter case aside.
inline std::optional<std::string_view> header_line_value(std::string_view line, std::string_view lower_prefix) {
    if (line.size() < lower_prefix.size() || ascii_lower(line.substr(0, lower_prefix.size())) != lower_prefix)
        return std::nullopt;
    return trim_unicode_space(line.substr(lower_prefix.size()));
}

// The value of the first line that begins with lower_prefix.
inline std::optional<std::string_view> first_header_value(std::string_view headers, std::string_view lower_prefix) {
    std::optional<std::string_view> value;
    for_each_header_line(headers, [&](std::string_view line) {
        value = header_line_value(line, lower_prefix);
        return value.has_value();
    });
    return value;
}

}  // namespace qvk
