// Lines, header lines and decimal numbers.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "text/text.h"

namespace qvk {
namespace {

using Lines = std::vector<std::string_view>;

// "\r" is part of a break only directly before "\n", and a final break adds no empty line: "a\n"
// gives {"a"}, "\n\n" gives two empty lines, and "a\r\r\n" keeps the first "\r" in its line.
TEST(SplitLines, CrBelongsToTheBreakOnlyBeforeLf) {
    struct Case {
        std::string_view text;
        Lines lines;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\nc", {"a", "b", "c"}},
        {"\n\n", {"", ""}},
        {"a\n\r\nb", {"a", "", "b"}},
        {"a\r", {"a\r"}},  // no line break follows: the "\r" is the line's own
        {"a\r\r\n", {"a\r"}},
    };
    // Streaming c.text names the failing input in the message.
    for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

// Each call removes one line and its break from rest; once rest is empty it gives nullopt.
TEST(NextLine, TakesOneLineOffTheFront) {
    std::string_view rest = "GET / HTTP/1.1\r\nHost: x\r\n";
    EXPECT_EQ(next_line(rest), "GET / HTTP/1.1");
    EXPECT_EQ(rest, "Host: x\r\n");
    EXPECT_EQ(next_line(rest), "Host: x");
    EXPECT_EQ(next_line(rest), std::nullopt);
}

// The given name must match the start of the line without regard to case, colon included, so a
// space before the colon fails. A bare name gives an empty value, and bytes that are not valid
// UTF-8, such as "\xFF", are kept as they are.
TEST(HeaderLineValue, NameWithoutRegardToCaseValueTrimmed) {
    EXPECT_EQ(header_line_value("Content-Length: 12 ", "content-length:"), "12");
    EXPECT_EQ(header_line_value("CONTENT-LENGTH:\xE3\x80\x80" "7", "content-length:"), "7");
    EXPECT_EQ(header_line_value("content-length:", "content-length:"), "");
    EXPECT_EQ(header_line_value("Content-Length : 12", "content-length:"), std::nullopt);
    EXPECT_EQ(header_line_value("Content-Type: text", "content-length:"), std::nullopt);
    EXPECT_EQ(header_line_value("Content", "content-length:"), std::nullopt);
    EXPECT_EQ(header_line_value("Content-Length: \xFF" "1", "content-length:"), "\xFF" "1");
}

// Only ASCII digits count, with leading zeros allowed; empty input, signs, spaces and trailing
// letters give nullopt even under Saturate. A value past the limit or past 2^64 - 1 gives nullopt
// under Refuse and the limit under Saturate, e.g. "65536" with limit 65535 gives 65535.
TEST(ParseDecimal, DigitsOnlyWithinTheLimit) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string_view text;
        std::uint64_t limit;
        AboveLimit above;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", kMax, AboveLimit::Refuse, 0},
        {"007", kMax, AboveLimit::Refuse, 7},
        {"18446744073709551615", kMax, AboveLimit::Refuse, kMax},
        {"18446744073709551616", kMax, AboveLimit::Refuse, std::nullopt},
        {"99999999999999999999999", kMax, AboveLimit::Saturate, kMax},
        {"65535", 65535, AboveLimit::Refuse, 65535},
        {"65536", 65535, AboveLimit::Refuse, std::nullopt},
        {"65536", 65535, AboveLimit::Saturate, 65535},
        {"9", 5, AboveLimit::Refuse, std::nullopt},
        {"", kMax, AboveLimit::Refuse, std::nullopt},
        {"+1", kMax, AboveLimit::Refuse, std::nullopt},
        {"-1", kMax, AboveLimit::Refuse, std::nullopt},
        {" 1", kMax, AboveLimit::Refuse, std::nullopt},
        {"1x", kMax, AboveLimit::Saturate, std::nullopt},
        {"\xD9\xA1", kMax, AboveLimit::Refuse, std::nullopt},  // ARABIC-INDIC DIGIT ONE
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text, c.limit, c.above), c.value) << c.text;
}

}  // namespace
}  // namespace qvk
