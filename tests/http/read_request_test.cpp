// Reading one request from a connection, and the token file read at start-up.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "panel/data_dir.h"
#include "panel/http.h"
#include "support/print_case.h"
#include "support/temp_dir.h"
#include "platform/linux/native.h"

namespace qvk {
namespace {

using namespace std::chrono_literals;
using test::PrintTo;

// A connected pair of Unix stream sockets: tests write to client and read_request reads from
// server, so a real connection is exercised without a listening port.
struct Pipe {
    platform::Socket server, client;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server = platform::Native::adopt(fds[0]);
        client = platform::Native::adopt(fds[1]);
    }
    // Any value send_all returns counts as a test failure, since the expectation is nullopt.
    void send(std::string_view bytes) { EXPECT_EQ(platform::send_all(client, bytes), std::nullopt); }
};

// Turns a relative budget into the absolute steady-clock deadline that read_request takes; the 5 s
// default only bounds a test that would otherwise hang.
std::string read_with_deadline(const Pipe& p, std::chrono::milliseconds budget = 5s) {
    return read_request(p.server, std::chrono::steady_clock::now() + budget);
}

struct PiecesCase {
    const char* name;
    std::vector<std::string> pieces;  // sent one by one, with a pause between
    std::string request;
};

class RequestInPieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(RequestInPieces, IsReadWhole) {
    Pipe p;
    std::thread writer([&] {
        for (const auto& piece : GetParam().pieces) {
            // The 100 ms pause comes before every piece but the first, so read_request must keep
            // reading across gaps rather than return the first piece that arrives.
            if (&piece != &GetParam().pieces.front()) std::this_thread::sleep_for(100ms);
            p.send(piece);
        }
    });
    // The read runs on the test thread while the writer sends; the join afterwards keeps the
    // writer from outliving the Pipe.
    EXPECT_EQ(read_with_deadline(p), GetParam().request);
    writer.join();
}

INSTANTIATE_TEST_SUITE_P(
    ReadRequest, RequestInPieces,
    ::testing::Values(
        PiecesCase{"body_sent_after_the_headers_is_read_to_its_content_length",
                   {"POST /api/login HTTP/1.1\r\nContent-Length: 13\r\n\r\n", "{\"a\":\"12345\"}"},
                   "POST /api/login HTTP/1.1\r\nContent-Length: 13\r\n\r\n{\"a\":\"12345\"}"},
        PiecesCase{"header_block_in_several_pieces_is_joined",
                   {"GET /api/", "health HTTP/1.1\r\nHo", "st: x\r\n", "\r\n"},
                   "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"},
        PiecesCase{"content_length_name_in_any_case_and_bare_line_feeds",
                   {"POST / HTTP/1.1\ncontent-LENGTH: 2\n\n", "{}"},
                   "POST / HTTP/1.1\ncontent-LENGTH: 2\n\n{}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadRequest, StopsAtTheSizeLimit) {
    Pipe p;
    // The request is longer than the limit; the writer runs on its own thread because a send this
    // large can block until the reader drains the socket.
    std::string big = "POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'x');
    std::thread writer([&] { p.send(big); });
    std::string got = read_with_deadline(p);
    writer.join();
    // Exactly the first kMaxRequestBytes bytes are expected, so reading stops at the limit even
    // though Content-Length promises more.
    EXPECT_EQ(got, big.substr(0, kMaxRequestBytes));
}

TEST(ReadRequest, EndOfStreamEndsTheRequest) {
    Pipe p;
    p.send("GET");
    // Half-closing the client's write side gives end of stream, so the three bytes come back with
    // no header end ever seen.
    platform::shutdown_write(p.client);
    EXPECT_EQ(read_with_deadline(p), "GET");
}

TEST(ReadRequest, TrickledBytesStopAtTheDeadline) {
    Pipe p;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // One byte every 20 ms never completes a request or ends the stream, so only the deadline
        // stops the read: about 25 bytes in 500 ms, well under 200, and not empty because bytes
        // read before the deadline are kept.
        while (!stop) {
            p.send("a");
            std::this_thread::sleep_for(20ms);
        }
    });
    std::string got = read_with_deadline(p, 500ms);
    stop = true;
    writer.join();
    EXPECT_FALSE(got.empty());
    EXPECT_LT(got.size(), 200u);
}

TEST(ReadRequest, NothingArrivingGivesNothing) {
    Pipe p;
    // No bytes and no close: the deadline gives an empty string.
    EXPECT_EQ(read_with_deadline(p, 200ms), "");
}

TEST(TokenFile, TrimmedOfUnicodeSpaceWithTheByteOrderMarkKept) {
    struct Case {
        const char* name;
        std::optional<std::string> bytes;
        std::string token;
    } cases[] = {
        {"blanks_and_crlf", "  abc  \r\n", "abc"},
        {"unicode_spaces", "\xE3\x80\x80\xC2\xA0secret\xC2\x85\x0b", "secret"},
        {"byte_order_mark_stays", "\xEF\xBB\xBF" "abc\n", "\xEF\xBB\xBF" "abc"},
        {"invalid_utf8", "ab\xFF" "c", ""},
        {"only_blanks", " \n\t", ""},
        {"missing", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // A fresh directory per case, so the missing case never sees a token.txt from an earlier
        // one.
        test::TempDir dir;
        if (c.bytes) test::write_file(dir / "token.txt", *c.bytes);
        // Invalid UTF-8, only blanks and a missing file all give the empty token.
        EXPECT_EQ(read_token(dir.str()), c.token) << c.name;
    }
}

}  // namespace
}  // namespace qvk
