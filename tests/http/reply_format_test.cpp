#include <gtest/gtest.h>

#include "panel/http.h"
#include "panel/reply.h"

namespace qvk {
namespace {

TEST(ReplyFormat, ObjectBodyIsCompactSortedAndPlainUtf8) {
    HandlerReply reply = json_reply(200, {{"ok", true}, {"message", "已取消"}});
    EXPECT_EQ(format_reply(reply),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 33\r\n"
              "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n{\"message\":\"已取消\",\"ok\":true}");
}

TEST(ReplyFormat, StringBodyGoesOutRaw) {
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
    Json body = {{"b", 1}, {"B", 2}, {"é", 3}, {"a_b", 4}, {"ab", 5}};
    EXPECT_EQ(dump_json(body), "{\"B\":2,\"a_b\":4,\"ab\":5,\"b\":1,\"é\":3}");
}

TEST(ReplyFormat, ReasonPhrases) {
    std::pair<std::uint16_t, const char*> cases[] = {{200, "OK"}, {400, "Bad Request"}, {401, "Unauthorized"},
                                                      {403, "Forbidden"}, {404, "Not Found"},
                                                      {405, "Method Not Allowed"}, {429, "Too Many Requests"},
                                                      {500, "Internal Server Error"}, {503, "Service Unavailable"},
                                                      {302, "Unknown"}};
    for (auto [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(ReplyFormat, BadRequestIsElevenBytesOfPlainText) {
    EXPECT_EQ(format_reply(bad_request_reply()),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n"
              "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\nbad request");
}

}  // namespace
}  // namespace qvk
