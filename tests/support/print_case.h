#pragma once
// Parameterised tests print a case by its name instead of its raw bytes, in test listings and
// failure messages. Every table of cases names each case in a `name` field, in snake_case,
// and its instantiation names the test after it:
//     [](const auto& info) { return std::string(info.param.name); }
// GoogleTest finds PrintTo only in the namespace of the case's own type, so the namespace
// declaring a test's cases brings this one in with `using test::PrintTo;` (at global scope
// `using qvk::test::PrintTo;`).
#include <concepts>
#include <ostream>
#include <string_view>

namespace qvk::test {

template <typename Case>
concept NamedCase = requires(const Case& c) {
    { c.name } -> std::convertible_to<std::string_view>;
};

// Constrained, so that it is chosen over GoogleTest's own catch-all PrintTo.
template <NamedCase Case>
void PrintTo(const Case& c, std::ostream* os) {
    *os << std::string_view(c.name);
}

}  // namespace qvk::test
