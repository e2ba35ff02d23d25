/*
 * Checks split_request, which cuts a raw request into method, target, header block and body, along
 * with two text helpers: decode_utf8_lossy and trim_unicode_space. The split cases fix the rules:
 * a version is optional, but a method with no target fails. Runs of any blank, including a tab, a
 * vertical tab or an ideographic space, separate the parts. Header lines are expected joined by a
 * bare line feed, and without a blank line every remaining line is a header.
 */
#include <gtest/gtest.h>

#include "panel/http.h"
#include "panel/reply.h"
#include "support/print_case.h"
#include "text/text.h"

namespace qvk {
namespace {

using test::PrintTo;

// When ok is false, split_request must return no value and the other fields are ignored.
struct SplitCase {
    const char* name;
    std::string text;
    bool ok;
    std::string method, target, headers, body;
};

class RequestSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(RequestSplit, SplitsAsSent) {
    const auto& c = GetParam();
    auto request = split_request(c.text);
    // ASSERT stops the case before a missing value would be dereferenced.
    ASSERT_EQ(request.has_value(), c.ok);
    if (!c.ok) return;
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->target, c.target);
    EXPECT_EQ(request->headers, c.headers);
    EXPECT_EQ(request->body, c.body);
}

// The method keeps its case and the target keeps its query. Only the line ending is stripped from
// header lines, so a lone trailing CR survives, and the body is kept byte for byte, including its
// CRLFs.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestSplit,
    ::testing::Values(
        SplitCase{"plain_get", "GET /api/state HTTP/1.1\r\nHost: x\r\nA: b\r\n\r\n", true, "GET", "/api/state",
                  "Host: x\nA: b", ""},
        SplitCase{"post_with_body", "POST /api/login HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", true, "POST",
                  "/api/login", "Content-Length: 2", "{}"},
        SplitCase{"no_version", "GET /api/health\r\n\r\n", true, "GET", "/api/health", "", ""},
        SplitCase{"lower_case_method_kept", "get / HTTP/1.1\r\n\r\n", true, "get", "/", "", ""},
        SplitCase{"query_kept", "GET /api/state?x=1 HTTP/1.1\r\n\r\n", true, "GET", "/api/state?x=1", "", ""},
        SplitCase{"tabs_and_runs_of_blanks", "GET \t /a  \x0b HTTP/1.1\r\n\r\n", true, "GET", "/a", "", ""},
        SplitCase{"ideographic_space_separates", "GET\xE3\x80\x80/a\r\n\r\n", true, "GET", "/a", "", ""},
        SplitCase{"method_alone", "GET\r\n\r\n", false, "", "", "", ""},
        SplitCase{"empty_first_line", "\r\nGET / HTTP/1.1\r\n\r\n", false, "", "", "", ""},
        SplitCase{"bare_lf_lines", "GET / HTTP/1.1\nHost: x\n\nbody", true, "GET", "/", "Host: x", "body"},
        SplitCase{"bare_lf_lines_body_has_crlfcrlf", "POST / HTTP/1.1\nHost: x\n\nab\r\n\r\ncd", true, "POST", "/",
                  "Host: x", "cd"},
        SplitCase{"no_blank_line_headers_to_last_line", "GET / HTTP/1.1\r\nA: 1\r\nB: 2", true, "GET", "/",
                  "A: 1\nB: 2", ""},
        SplitCase{"last_line_keeps_its_cr", "GET / HTTP/1.1\r\nA: 1\r", true, "GET", "/", "A: 1\r", ""},
        SplitCase{"body_keeps_everything_after_separator", "POST / X\r\n\r\nline1\r\nline2\r\n", true, "POST", "/",
                  "", "line1\r\nline2\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A truncated but well-begun sequence becomes one replacement, while overlong and surrogate forms,
// whose second byte already falls outside the allowed range, become one replacement per byte. The
// C0 case likewise gives two.
TEST(Utf8Decoding, EachMaximalInvalidSubsequenceBecomesOneReplacement) {
    struct {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE4\xB8", "\xEF\xBF\xBD"},                              // cut character
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},                          // 中
        {"\xF0\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF1\x80\x80" "A", "\xEF\xBF\xBD" "A"},                  // truncated 4-byte sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // The input is streamed with a failure so that the case can be identified.
    for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(UnicodeSpace, TrimsEveryWhiteSpaceCharacterAndKeepsInnerOnes) {
    // Whitespace is trimmed at both ends, counting multi-byte space characters as well as the
    // ASCII ones, while spaces inside the text are left alone.
    EXPECT_EQ(trim_unicode_space(" \t\r\n\x0b\x0c" "abc" "\xC2\x85\xC2\xA0\xE3\x80\x80"), "abc");
    EXPECT_EQ(trim_unicode_space("\xE2\x80\x80" "a b" "\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80"), "a b");
    EXPECT_EQ(trim_unicode_space("\xEF\xBB\xBF" "x"), "\xEF\xBB\xBF" "x");  // a byte-order mark is no space
    // A string that is all blanks trims to empty.
    EXPECT_EQ(trim_unicode_space("   "), "");
}

}  // namespace
}  // namespace qvk
