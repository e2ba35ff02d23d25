#pragma once
// Parameterised tests print a case by its name (or label) instead of its raw bytes, in test
// listings and failure messages. GoogleTest finds PrintTo only in the namespace of the case's
// own type, so the namespace declaring a test's cases brings this one in with
// `using test::PrintTo;` (at global scope `using qvk::test::PrintTo;`).
#include <concepts>
#include <ostream>
#include <string_view>

namespace qvk::test {

template <typename Case>
concept NamedCase = requires(const Case& c) {
    { c.name } -> std::convertible_to<std::string_view>;
};

template <typename Case>
concept LabelledCase = requires(const Case& c) {
    { c.label } -> std::convertible_to<std::string_view>;
};

// Constrained, so that it is chosen over GoogleTest's own catch-all PrintTo.
template <typename Case>
    requires NamedCase<Case> || LabelledCase<Case>
void PrintTo(const Case& c, std::ostream* os) {
    if constexpr (NamedCase<Case>) {
        *os << std::string_view(c.name);
    } else {
        *os << std::string_view(c.label);
    }
}

}  // namespace qvk::test
