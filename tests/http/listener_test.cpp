// The listener: address rules, bind failures and their advice, the accept loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "panel/listener.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/print_case.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

using test::PanelOptions;
using test::PanelProcess;
using test::PrintTo;
using test::TempDir;

// One row of the address table; a row either has error set and first null, or error null and first
// set.
struct AddressCase {
    const char* name;
    const char* text;
    const char* error;    // nullptr: resolves
    const char* first;    // expected first candidate's IP, when it resolves
};

class ListenAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddress, ResolvesOrNamesTheFault) {
    const auto& c = GetParam();
    // The result holds either the candidate addresses or the error text.
    auto result = resolve_listen_address(c.text);
    if (c.error != nullptr) {
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result), c.error);
        return;
    }
    // On an unexpected error, the streamed text shows which message came back.
    ASSERT_TRUE(std::holds_alternative<std::vector<platform::SocketAddress>>(result))
        << std::get<std::string>(result);
    const auto& candidates = std::get<std::vector<platform::SocketAddress>>(result);
    ASSERT_FALSE(candidates.empty());
    // Only the first candidate is checked, since a name may resolve to several addresses.
    EXPECT_EQ(platform::address_ip_text(candidates.front()), c.first);
}

// The rows pin the parsing rules. The IP shown drops brackets and a zone suffix. An unbracketed
// IPv6 address splits at the last colon, so "::1:8090" gives host "::1" and port 8090. A leading
// plus and port 0 are accepted. A missing colon gives "invalid socket address", while an empty,
// signed-only, negative, non-numeric or over-65535 port gives "invalid port value".
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenAddress,
    ::testing::Values(AddressCase{"ipv4_literal", "127.0.0.1:8090", nullptr, "127.0.0.1"},
                      AddressCase{"ipv6_literal", "[::1]:8090", nullptr, "::1"},
                      AddressCase{"ipv6_literal_with_zone", "[fe80::1%2]:8090", nullptr, "fe80::1"},
                      AddressCase{"ipv6_without_brackets_splits_at_last_colon", "::1:8090", nullptr, "::1"},
                      AddressCase{"plus_port_goes_to_resolver", "127.0.0.1:+8090", nullptr, "127.0.0.1"},
                      AddressCase{"port_zero", "127.0.0.1:0", nullptr, "127.0.0.1"},
                      AddressCase{"empty", "", "invalid socket address", nullptr},
                      AddressCase{"no_colon", "localhost", "invalid socket address", nullptr},
                      AddressCase{"port_not_a_number", "127.0.0.1:http", "invalid port value", nullptr},
                      AddressCase{"port_too_large", "127.0.0.1:65536", "invalid port value", nullptr},
                      AddressCase{"port_empty", "127.0.0.1:", "invalid port value", nullptr},
                      AddressCase{"sign_alone", "127.0.0.1:+", "invalid port value", nullptr},
                      AddressCase{"minus_port", "127.0.0.1:-1", "invalid port value", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListenAddress, HostThatDoesNotResolveReportsTheResolver) {
    auto result = resolve_listen_address("no-such-host.invalid:8090");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    // Only the prefix is fixed; the resolver's own message follows it.
    EXPECT_EQ(std::get<std::string>(result).rfind("failed to lookup address information: ", 0), 0u);
}

TEST(ListenAddress, AddressTextComesFromTheEnvironment) {
    struct Case {
        std::optional<std::string> bind, host, port;
        std::string text;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "127.0.0.1:8090"},
        {std::nullopt, "::1", "9000", "::1:9000"},
        {std::nullopt, std::nullopt, "abc", "127.0.0.1:abc"},
        {"", "10.0.0.1", "1", ""},
        {"0.0.0.0:1", "x", "2", "0.0.0.0:1"},
    };
    for (const auto& c : cases) {
        auto apply = [](const char* name, const std::optional<std::string>& v) {
            if (v) setenv(name, v->c_str(), 1);
            else unsetenv(name);
        };
        apply("QVK_BIND", c.bind);
        apply("QVK_HOST", c.host);
        apply("QVK_PORT", c.port);
        EXPECT_EQ(listen_address_text(), c.text);
    }
    // Clears the variables so later tests in this process do not inherit them.
    unsetenv("QVK_BIND");
    unsetenv("QVK_HOST");
    unsetenv("QVK_PORT");
}

// The advice is compared byte for byte. The address and the OS message are inserted verbatim into
// its first text line.
TEST(BindFailure, AdviceHasItsSevenLines) {
    EXPECT_EQ(bind_failure_advice("127.0.0.1:8090", "Address already in use (os error 98)"),
              "\n"
              "  ✗ 无法监听 127.0.0.1:8090：Address already in use (os error 98)\n"
              "\n"
              "  端口可能已被别的程序占用。换个端口再启动：\n"
              "    export QVK_PORT=8095\n"
              "    qvk-panel\n"
              "\n");
}

class PanelListener : public ::testing::Test {
protected:
    // An empty account list keeps the first-run line out of the logs compared here.
    void SetUp() override { test::write_file(dir / "users.json", "[]"); }
    // Each test gets a fresh data directory.
    TempDir dir;
};

// The log line must name the port the panel reports, and the 404 reply is compared exactly, header
// order included.
TEST_F(PanelListener, LogsTheAddressAndAnswersUnknownPathsWith404) {
    auto panel = test::start_panel(dir.str());
    EXPECT_NE(panel.process->log().find("[http] listening on 127.0.0.1:" + std::to_string(panel.port) + "\n"),
              std::string::npos);
    auto r = test::exchange(panel.port, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(r.raw,
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n"
              "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n{}");
}

// A request line without a target, or an empty one, gets a plain-text 400 rather than the JSON
// body other answers carry.
TEST_F(PanelListener, RequestLineWithoutTargetGetsPlainTextBadRequest) {
    auto panel = test::start_panel(dir.str());
    for (const char* request : {"GET\r\n\r\n", "\r\n\r\n"}) {
        auto r = test::exchange(panel.port, request);
        EXPECT_EQ(r.raw,
                  "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n"
                  "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\nbad request")
            << request;
    }
}

TEST_F(PanelListener, PortInUsePrintsAdviceAndExitsWithOne) {
    auto first = test::start_panel(dir.str());
    // With QVK_BIND unset, QVK_PORT alone picks the address, so the second process collides with
    // the first. It exits 1, and the advice is its entire log.
    PanelProcess second(PanelOptions{dir.str(), {{"QVK_PORT", std::to_string(first.port)}, {"QVK_BIND", std::nullopt}}});
    ASSERT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.log(), bind_failure_advice("127.0.0.1:" + std::to_string(first.port),
                                                "Address already in use (os error 98)"));
}

// The panel closes each connection first, so its side of every one it served lingers in
// TIME_WAIT after it ends; a new start on the port must not wait for them.
TEST_F(PanelListener, RestartOnTheSamePortRightAfterServingRequests) {
    // The first panel serves three requests and is destroyed at the end of its block. The second
    // start on the same port must then reach listening at once.
    const std::uint16_t port = test::free_port();
    const PanelOptions options{dir.str(), {{"QVK_PORT", std::to_string(port)}, {"QVK_BIND", std::nullopt}}};
    const std::string listening = "[http] listening on 127.0.0.1:" + std::to_string(port) + "\n";
    {
        PanelProcess first(options);
        ASSERT_TRUE(first.wait_for_log(listening));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(test::get(port, "/api/health").status, 200);
    }
    PanelProcess again(options);
    ASSERT_TRUE(again.wait_for_log(listening)) << again.log();
    EXPECT_EQ(test::get(port, "/api/health").status, 200);

    // While the restarted panel still holds the port, a third start must fail. The port must be
    // reusable after connections linger, but never while another panel is listening on it.
    PanelProcess second(options);
    ASSERT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.log(), bind_failure_advice("127.0.0.1:" + std::to_string(port),
                                                "Address already in use (os error 98)"));
}

TEST_F(PanelListener, BadAddressesExitWithOneAndName) {
    // An empty QVK_BIND is used as is and fails the address parse. A bad QVK_PORT is joined to the
    // default host, and the advice names that composed text.
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        std::string address, error;
    } cases[] = {
        {{{"QVK_BIND", ""}}, "", "invalid socket address"},
        {{{"QVK_BIND", std::nullopt}, {"QVK_HOST", std::nullopt}, {"QVK_PORT", "80a"}}, "127.0.0.1:80a",
         "invalid port value"},
        {{{"QVK_BIND", std::nullopt}, {"QVK_HOST", std::nullopt}, {"QVK_PORT", "70000"}}, "127.0.0.1:70000",
         "invalid port value"},
    };
    for (const auto& c : cases) {
        PanelProcess panel(PanelOptions{dir.str(), c.env});
        EXPECT_EQ(panel.wait_exit(), 1);
        EXPECT_EQ(panel.log(), bind_failure_advice(c.address, c.error));
    }
}

// The log echoes the configured text, so it shows ":0" rather than the port the system chose.
TEST_F(PanelListener, PortZeroLogsTheAddressTextNotTheBoundPort) {
    PanelProcess panel(PanelOptions{dir.str(), {{"QVK_BIND", "127.0.0.1:0"}}});
    EXPECT_TRUE(panel.wait_for_log("[http] listening on 127.0.0.1:0\n"));
}

// The unbracketed host joins to "::1:<port>", which splits at the last colon. The raw IPv6 connect
// to in6addr_loopback shows the socket really listens on IPv6 loopback.
TEST_F(PanelListener, UnbracketedIpv6HostListensOnIpv6Loopback) {
    std::uint16_t port = test::free_port();
    PanelProcess panel(PanelOptions{dir.str(), {{"QVK_BIND", std::nullopt}, {"QVK_HOST", "::1"},
                                                {"QVK_PORT", std::to_string(port)}}});
    ASSERT_TRUE(panel.wait_for_log("[http] listening on ::1:" + std::to_string(port) + "\n"));
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// A regular file named "file" makes "file/data" impossible to create as a directory; the panel
// must still reach listening.
TEST_F(PanelListener, DataDirectoryThatCannotBeCreatedDoesNotStopThePanel) {
    test::write_file(dir / "file", "x");
    PanelOptions options{dir.str(), {{"QVK_BIND", "127.0.0.1:0"}}};
    options.binary = QVK_PANEL_WITH_DATA_DIR;
    options.args = {(dir / "file" / "data").string()};
    PanelProcess panel(options);
    EXPECT_TRUE(panel.wait_for_log("[http] listening on 127.0.0.1:0\n"));
}

// Returns the "Max open files" row of /proc/<pid>/limits, or "" when it is absent, so a mismatch
// shows up in the regex check below.
std::string open_files_line(pid_t pid) {
    const std::string limits = test::read_file("/proc/" + std::to_string(pid) + "/limits");
    const auto at = limits.find("Max open files");
    return at == std::string::npos ? "" : limits.substr(at, limits.find('\n', at) - at);
}

// A low soft limit starved the panel of connections while the hard limit allowed many more.
TEST_F(PanelListener, SoftOpenFileLimitIsRaisedToTheHardOneSilently) {
    // Soft 128 under hard 4096 must be raised to 4096:4096. With 64:64 there is nothing to raise.
    // The exact log check shows that neither case prints anything beyond the listening line.
    const struct {
        const char* limit;  // soft:hard
        const char* soft;
        const char* hard;
    } cases[] = {{"128:4096", "4096", "4096"}, {"64:64", "64", "64"}};
    for (const auto& c : cases) {
        PanelOptions options{dir.str(), {{"QVK_BIND", "127.0.0.1:0"}}};
        // prlimit applies the --nofile soft:hard pair and then runs the panel binary given after
        // it.
        options.binary = "/usr/bin/prlimit";
        options.args = {std::string("--nofile=") + c.limit, QVK_PANEL_BINARY};
        PanelProcess panel(options);
        ASSERT_TRUE(panel.wait_for_log("[http] listening on"));
        const std::string line = open_files_line(panel.pid());
        EXPECT_THAT(line, ::testing::MatchesRegex(std::string("Max open files +") + c.soft + " +" + c.hard + " +files *"))
            << c.limit;
        EXPECT_EQ(panel.log(), "[http] listening on 127.0.0.1:0\n") << c.limit;
    }
}

// Without a pause, a failing accept (no descriptors left) floods standard error.
TEST_F(PanelListener, FailingAcceptBacksOffInsteadOfSpinning) {
    std::uint16_t port = test::free_port();
    PanelOptions options{dir.str(), {{"QVK_BIND", "127.0.0.1:" + std::to_string(port)}}};
    options.binary = "/usr/bin/prlimit";
    // A limit of 12 descriptors is exhausted by the 16 clients below, so accept fails with "Too
    // many open files".
    options.args = {"--nofile=12", QVK_PANEL_BINARY};
    PanelProcess panel(options);
    ASSERT_TRUE(panel.wait_for_log("[http] listening on"));

    std::vector<int> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(test::connect_loopback(port));
    }
    ASSERT_TRUE(panel.wait_for_log("[http] accept error: Too many open files (os error 24)\n"));
    // Counts the error lines logged over about a second after the first one. Fewer than 50 shows
    // that the loop pauses between failed accepts instead of retrying at once.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string log = panel.log();
    std::size_t lines = 0;
    for (std::size_t pos = 0; (pos = log.find("[http] accept error", pos)) != std::string::npos; ++pos) ++lines;
    EXPECT_LT(lines, 50u);
    // Closing the clients releases the connections the panel had not yet accepted.
    for (int fd : clients) ::close(fd);
}

}  // namespace
}  // namespace qvk
