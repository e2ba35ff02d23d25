#pragma once
// Reading the request's header text (header lines joined with "\n"). A "\r" before a "\n"
// belongs to the line break; names are compared without regard to letter case.
#include <optional>
#include <string_view>

#include "text/text.h"

namespace qvk {

// Calls visit(line) for each header line in order until it returns true.
template <class Visit>
void for_each_header_line(std::string_view headers, Visit visit) {
    while (auto line = next_line(headers))
        if (visit(*line)) return;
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
