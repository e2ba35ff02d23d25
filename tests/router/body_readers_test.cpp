// The body JSON of the POST routes: exactly one JSON value, else null.
#include <gtest/gtest.h>

#include <string>

#include "panel/router.h"
#include "router_fixture.h"
#include "support/print_case.h"

namespace qvk::test {
namespace {

using test::PrintTo;

struct ParseCase {
    const char* name;
    std::string body;
    // A refused body is expected as "null".
    std::string parsed;  // compact JSON of the result
};

class ParseBody : public ::testing::TestWithParam<ParseCase> {};

// Comparing the compact dump makes the whitespace of the input irrelevant.
TEST_P(ParseBody, OneJsonValueOrNull) { EXPECT_EQ(dump_json(parse_body(GetParam().body)), GetParam().parsed); }

// For example, depth 3 gives "[[[]]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Whitespace around the value is allowed. An empty body, whitespace only, trailing text, a second
// value or form encoding each give null. Nesting up to 128 levels is accepted and 129 is refused.
// The 200 brackets and braces inside a string, even after an escaped quote, do not count as
// nesting.
INSTANTIATE_TEST_SUITE_P(
    RouterBody, ParseBody,
    ::testing::Values(ParseCase{"object", R"({"url":"u"})", R"({"url":"u"})"},
                      ParseCase{"white_space_around", " \t\r\n{\"a\":1}\r\n ", R"({"a":1})"},
                      ParseCase{"scalar", "7", "7"},
                      ParseCase{"empty", "", "null"},
                      ParseCase{"white_space_only", " \r\n", "null"},
                      ParseCase{"malformed", "{\"url\":", "null"},
                      ParseCase{"text_after_the_value", "{} x", "null"},
                      ParseCase{"two_values", "{}{}", "null"},
                      ParseCase{"form_encoded", "url=http%3A%2F%2Fx", "null"},
                      ParseCase{"nested_128_levels", nested_arrays(128), nested_arrays(128)},
                      ParseCase{"nested_deeper_than_128_levels", nested_arrays(129), "null"},
                      ParseCase{"brackets_inside_strings_are_no_nesting",
                                "[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]",
                                "[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvk::test
