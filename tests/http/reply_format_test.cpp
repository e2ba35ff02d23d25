/*
 * Checks the exact bytes format_reply writes for a HandlerReply and how dump_json serialises
 * bodies. Each reply carries the same fixed headers after its content type and length: Connection:
 * close and Access-Control-Allow-Origin: *. JSON bodies are compact, keys are sorted, and
 * non-ASCII text is written as plain UTF-8. The status lines are checked by parsing the formatted
 * bytes back with the test client.
 */
#include <gtest/gtest.h>

#include "panel/http.h"
#include "panel/reply.h"
#include "support/http_client.h"
#include "support/print_case.h"

namespace qvk {
namespace {

using test::PrintTo;

TEST(ReplyFormat, ObjectBodyIsCompactSortedAndPlainUtf8) {
    // Content-Length 33 counts bytes, not characters: each of the three CJK characters is three
    // UTF-8 bytes. The keys come out as message before ok, whatever order they were given in.
    HandlerReply reply = json_reply(200, {{"ok", true}, {"message", "已取消"}});
    EXPECT_EQ(format_reply(reply),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 33\r\n"
              "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n{\"message\":\"已取消\",\"ok\":true}");
}

TEST(ReplyFormat, StringBodyGoesOutRaw) {
    // A Json that holds a string is written as the string itself, with no quotes or escaping; the
    // 11 bytes are the ten characters plus the final newline.
    HandlerReply reply{Json("<p>\"x\"</p>\n"), 200, "text/html; charset=utf-8"};
    EXPECT_EQ(format_reply(reply),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 11\r\n"
              "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n<p>\"x\"</p>\n");
}

TEST(ReplyFormat, EscapesOnlyQuoteBackslashAndControlCharacters) {
    Json body = {{"b", "a\"b\\c\b\t\n\f\r\x01\x1f/é\x7f"}, {"a", Json::array({1, 2.5, 50.0, nullptr})}};
    EXPECT_EQ(dump_json(body), "{\"a\":[1,2.5,50.0,null],\"b\":\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f/é\x7f\"}");
}

TEST(ReplyFormat, KeysSortInByteOrder) {
    // Keys compare as bytes: 'B' comes before every lower-case letter, '_' (0x5F) before 'b'
    // (0x62), and é's lead byte 0xC3 after all ASCII.
    Json body = {{"b", 1}, {"B", 2}, {"é", 3}, {"a_b", 4}, {"ab", 5}};
    EXPECT_EQ(dump_json(body), "{\"B\":2,\"a_b\":4,\"ab\":5,\"b\":1,\"é\":3}");
}

struct StatusLineCase {
    const char* name;
    std::uint16_t status;
    const char* line;
};

class StatusLine : public ::testing::TestWithParam<StatusLineCase> {};

// The first line of the bytes written, as the test client splits it off.
TEST_P(StatusLine, IsWhatAClientReadsOffTheReply) {
    const auto& c = GetParam();
    // A status missing from the table gets the reason Unknown, as the 302 case shows.
    const test::Response read = test::parse_response(format_reply(json_reply(c.status, Json::object())));
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.status_line, c.line);
}

INSTANTIATE_TEST_SUITE_P(ReplyFormat, StatusLine,
                         ::testing::Values(StatusLineCase{"ok", 200, "HTTP/1.1 200 OK"},
                                           StatusLineCase{"bad_request", 400, "HTTP/1.1 400 Bad Request"},
                                           StatusLineCase{"unauthorized", 401, "HTTP/1.1 401 Unauthorized"},
                                           StatusLineCase{"forbidden", 403, "HTTP/1.1 403 Forbidden"},
                                           StatusLineCase{"not_found", 404, "HTTP/1.1 404 Not Found"},
                                           StatusLineCase{"method_not_allowed", 405, "HTTP/1.1 405 Method Not Allowed"},
                                           StatusLineCase{"too_many_requests", 429, "HTTP/1.1 429 Too Many Requests"},
                                           StatusLineCase{"internal_server_error", 500,
                                                          "HTTP/1.1 500 Internal Server Error"},
                                           StatusLineCase{"service_unavailable", 503, "HTTP/1.1 503 Service Unavailable"},
                                           StatusLineCase{"other_status_is_unknown", 302, "HTTP/1.1 302 Unknown"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bad-request body is the plain text "bad request", 11 bytes, not JSON.
TEST(ReplyFormat, BadRequestIsElevenBytesOfPlainText) {
    EXPECT_EQ(format_reply(bad_request_reply()),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n"
              "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\nbad request");
}

}  // namespace
}  // namespace qvk
