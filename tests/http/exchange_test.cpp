// Whole exchanges against the panel over real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <stop_token>
#include <thread>

#include "panel/listener.h"
#include "support/http_client.h"
#include "support/in_process_panel.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

using namespace std::chrono_literals;

// A failed connect is recorded as a test failure, but the negative descriptor is still returned,
// so the caller carries on and fails at its later checks.
int connect_to(std::uint16_t port) {
    int fd = test::connect_loopback(port);
    EXPECT_GE(fd, 0);
    return fd;
}

// Reads until the server closes; what it wrote.
std::string read_all(int fd, std::chrono::milliseconds timeout) {
    std::string out;
    char buf[65536];
    // One deadline covers the whole read, so a peer that keeps sending never extends the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // Expiry or a poll error appends "<timeout>", which tells a server that closed (bare text,
        // possibly "") from one that kept the connection open past the wait.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out + "<timeout>";
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A recv of 0 is the peer's orderly close, and an error ends reading too; either way, what
        // arrived so far is the result.
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

class Exchange : public ::testing::Test {
protected:
    // One panel, in its own temporary directory, serves every test of the suite. Both are
    // heap-allocated statics so they outlive each fixture, and they are deleted panel first, then
    // the directory it uses.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        panel_ = new test::RunningPanel(test::start_panel(dir_->str()));
    }
    static void TearDownTestSuite() {
        delete panel_;
        delete dir_;
    }
    std::uint16_t port() const { return panel_->port; }
    static test::TempDir* dir_;
    static test::RunningPanel* panel_;
};
test::TempDir* Exchange::dir_ = nullptr;
test::RunningPanel* Exchange::panel_ = nullptr;

// The login answer tells an empty body (400) from credentials that were read (401).
TEST_F(Exchange, PostBodyWrittenAfterTheHeadersReachesTheRouter) {
    int fd = connect_to(port());
    std::string body = R"({"username":"nobody","password":"x"})";
    std::string head = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // The pause makes the head and the body arrive separately. A router handed the request before
    // the body came would see an empty body and answer 400 instead of 401.
    std::this_thread::sleep_for(200ms);
    ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    auto r = test::parse_response(read_all(fd, 15s));
    ::close(fd);
    EXPECT_EQ(r.status, 401) << r.raw;
    EXPECT_EQ(r.body, R"({"error":"用户名或密码错误"})");
}

// A JSON body cut at the size limit no longer parses; the client still reads the whole reply.
TEST_F(Exchange, OversizedRequestIsCutAndStillAnswered) {
    // A 20000-byte password pushes the request past the size limit. The truncated JSON no longer
    // parses, so the answer is the 400 given for missing credentials.
    std::string body = R"({"username":"u","password":")" + std::string(20000, 'p') + R"("})";
    auto r = test::post(port(), "/api/login", body);
    EXPECT_EQ(r.status, 400) << r.raw.substr(0, 200);
    EXPECT_EQ(r.body, R"({"error":"请输入用户名和密码"})");
}

// The exchange with a deadline of a second, so that waiting for it stays short.
class ShortDeadline : public ::testing::Test {
protected:
    static constexpr auto kDeadline = 1s;
    // Each test gets its own in-process panel with fresh, empty auth state and the one-second
    // deadline.
    test::InProcessPanel panel_{make_panel_state(AuthState{}), kDeadline};
};

TEST_F(ShortDeadline, SilentConnectionIsClosedWithoutReplyAfterItsDeadline) {
    int fd = connect_to(panel_.port());
    // Waits five deadlines. An exact "" (no "<timeout>") requires that the panel closed the
    // connection and wrote nothing.
    EXPECT_EQ(read_all(fd, 5 * kDeadline), "");
    ::close(fd);
}

TEST_F(ShortDeadline, TricklingClientIsAnsweredAtTheDeadline) {
    int fd = connect_to(panel_.port());
    std::atomic<bool> stop{false};
    // Sends an unfinished header line, then one byte every 100 ms, so the request never completes
    // yet the connection is never idle. At the deadline the panel answers what it has: 404 for /x.
    std::thread trickler([&] {
        const std::string line = "GET /x HTTP/1.1\r\nX-Slow: ";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        while (!stop) {
            ::send(fd, "a", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(100ms);
        }
    });
    auto r = test::parse_response(read_all(fd, 5 * kDeadline));
    // The trickler runs until the reply has been read. MSG_NOSIGNAL keeps its sends on a closed
    // connection from raising SIGPIPE.
    stop = true;
    trickler.join();
    ::close(fd);
    EXPECT_EQ(r.status, 404) << r.raw;
}

TEST_F(Exchange, PeerThatLeavesBeforeTheReplyDoesNotEndThePanel) {
    for (int i = 0; i < 20; ++i) {
        int fd = connect_to(port());
        const std::string req = "GET /chart.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        // A linger time of zero makes close reset the connection, so the panel's reply meets a
        // vanished peer. After twenty such peers, a normal request checks that the panel still
        // answers.
        linger off{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        ::close(fd);
    }
    auto r = test::get(port(), "/x");
    EXPECT_EQ(r.status, 404);
}

TEST_F(Exchange, EveryReplyClosesTheConnectionAndAllowsAnyOrigin) {
    // Covers a plain request, a request line without a target, and HEAD. Each reply, error or not,
    // must carry both headers.
    for (const char* request : {"GET /x HTTP/1.1\r\n\r\n", "GET\r\n\r\n", "HEAD / HTTP/1.1\r\n\r\n"}) {
        auto r = test::exchange(port(), request);
        EXPECT_EQ(r.header("Connection"), "close") << request;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << request;
    }
}

// A stopped accept loop returns; a connection it handed on before is still answered after that.
TEST(StoppedListener, ReturnsAndTheConnectionItHandedOnIsStillAnswered) {
    struct Loop {  // held by the loop's thread too, which a failed wait leaves running
        platform::Socket listener;
        PanelState state = make_panel_state(AuthState{});
        std::stop_source stop;
        std::promise<void> ended;
    };
    auto loop = std::make_shared<Loop>();
    // Port 0 lets the system choose a port, which is then read back from the bound socket.
    auto bound = bind_listener("127.0.0.1:0");
    ASSERT_TRUE(std::holds_alternative<platform::Socket>(bound));
    loop->listener = std::move(std::get<platform::Socket>(bound));
    const std::uint16_t port = platform::local_address(loop->listener)->port();
    auto ended = loop->ended.get_future();
    std::thread thread([loop] {
        accept_loop(loop->listener, loop->state, loop->stop.get_token(), 60s);
        loop->ended.set_value();
    });

    // Only part of a request line is sent. The loop accepts this connection and hands it on while
    // its handler still waits for the end of the head.
    int in_flight = connect_to(port);
    const std::string head = "GET /x HTTP/1.1\r\n";
    ::send(in_flight, head.data(), head.size(), MSG_NOSIGNAL);
    // Accepted in the order they came: once the later one is answered, the first is handed on.
    EXPECT_EQ(test::get(port, "/x").status, 404);
    // Stopping the loop must end accept_loop without cutting connections already handed on.
    loop->stop.request_stop();
    const bool returned = ended.wait_for(60s) == std::future_status::ready;
    // On timeout, detaching instead of joining lets the ASSERT below fail rather than hang; the
    // shared Loop stays alive for the detached thread.
    if (returned) {
        thread.join();
    } else {
        thread.detach();
    }
    ASSERT_TRUE(returned);

    ::send(in_flight, "\r\n", 2, MSG_NOSIGNAL);
    auto r = test::parse_response(read_all(in_flight, 15s));
    ::close(in_flight);
    EXPECT_EQ(r.status, 404) << r.raw;
}

}  // namespace
}  // namespace qvk
