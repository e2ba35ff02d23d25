// Loopback connections through the platform layer: listen, connect, accept, a receive with a
// deadline, sends, and ports that are taken or still closing.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <thread>

#include "platform/socket.h"

#ifdef _WIN32
#include <winsock2.h>

#include "platform/windows/error.h"
#endif

namespace qvk::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

Socket listen_loopback(std::uint16_t port) {
    auto bound = listen_on(*numeric_address("127.0.0.1", port), 16);
    if (auto* error = std::get_if<std::string>(&bound)) ADD_FAILURE() << *error;
    return std::move(std::get<Socket>(bound));
}

// Asks the socket for the port it is actually bound to. This is how a listener made with port 0
// tells the client where to connect.
std::uint16_t port_of(const Socket& socket) { return local_address(socket)->port(); }

// Both ends of one loopback connection, plus the address that accept reported for the client.
struct Connection {
    Socket client;
    Socket server;
    SocketAddress peer;
};

// Connect runs before accept in the same thread: the new connection waits in the listener's
// backlog until accept takes it. Either failure is recorded, and std::get then throws.
Connection connect_through(const Socket& listener) {
    auto connected = connect_to(*numeric_address("127.0.0.1", port_of(listener)));
    if (auto* error = std::get_if<std::string>(&connected)) ADD_FAILURE() << *error;
    auto accepted = accept_connection(listener);
    if (auto* error = std::get_if<std::string>(&accepted)) ADD_FAILURE() << *error;
    auto& [server, peer] = std::get<Accepted>(accepted);
    return {std::move(std::get<Socket>(connected)), std::move(server), peer};
}

// Reads until the peer ends the stream (a zero count), until an error, or until 10 s pass with
// nothing readable, and returns everything that came. Each wait gets a fresh 10-second deadline,
// so a sender that is slow but steady is not cut off.
std::string receive_to_end(const Socket& socket) {
    std::string bytes;
    char buffer[65536];
    while (wait_readable(socket, std::chrono::steady_clock::now() + 10s)) {
        const auto got = receive_some(socket, buffer, sizeof buffer);
        const auto* count = std::get_if<std::size_t>(&got);
        if (count == nullptr || *count == 0) break;
        bytes.append(buffer, *count);
    }
    return bytes;
}

TEST(Connection, ReceiveWaitsForTheDeadlineThenTakesWhatArrives) {
    Socket listener = listen_loopback(0);
    Connection connection = connect_through(listener);
    EXPECT_TRUE(is_loopback(connection.peer));
    EXPECT_EQ(address_ip_text(connection.peer), "127.0.0.1");

    // Nothing has been sent yet, so the wait must run out its 150 ms and report the socket not
    // readable.
    EXPECT_FALSE(wait_readable(connection.server, std::chrono::steady_clock::now() + 150ms));
    ASSERT_EQ(send_all(connection.client, "GET / HTTP/1.1\r\n\r\n"), std::nullopt);
    ASSERT_TRUE(wait_readable(connection.server, std::chrono::steady_clock::now() + 10s));
    char buffer[64];
    const auto got = receive_some(connection.server, buffer, sizeof buffer);
    // On failure, the error text that came back in place of a count is printed.
    ASSERT_TRUE(std::holds_alternative<std::size_t>(got)) << std::get<std::string>(got);
    // The 18-byte request fits the 64-byte buffer and arrives here in one receive over loopback.
    EXPECT_EQ(std::string(buffer, std::get<std::size_t>(got)), "GET / HTTP/1.1\r\n\r\n");
}

// With a deadline too: the sends then take what fits and wait between them.
TEST(Connection, HeadAndBodyArriveAsOneStreamThenItsEnd) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    // 4 MiB (4194304 bytes) cycling through a to z. A lost or reordered chunk changes the text, so
    // the comparison catches it.
    std::string body(4 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    for (const bool with_deadline : {false, true}) {
        Socket listener = listen_loopback(0);
        Connection connection = connect_through(listener);
        // The sender needs its own thread: 4 MiB is more than the socket buffers hold, so send_all
        // can only finish while the client is draining.
        std::thread sender([&] {
            EXPECT_EQ(with_deadline ? send_all(connection.server, head, body, std::chrono::steady_clock::now() + 60s)
                                    : send_all(connection.server, head, body),
                      std::nullopt);
            // Ending the write side is what gives receive_to_end the zero count it stops on.
            shutdown_write(connection.server);
        });
        EXPECT_EQ(receive_to_end(connection.client), head + body) << (with_deadline ? "with a deadline" : "without");
        sender.join();
    }
}

// "os error <code>" alone where the system has no text for it (Wine has none for WSAENOTSOCK).
TEST(Connection, ReceiveAndSendOnAClosedSocketGiveTheSystemsError) {
    // A default Socket holds no system socket, so each call below fails in the system and returns
    // its error text.
    Socket closed;
    char byte = 0;
    const auto received = receive_some(closed, &byte, 1);
    ASSERT_TRUE(std::holds_alternative<std::string>(received));
    EXPECT_THAT(std::get<std::string>(received), HasSubstr("os error "));
    // send_all returns nullopt on success and error text otherwise.
    const auto sent = send_all(closed, "x");
    ASSERT_TRUE(sent.has_value());
    EXPECT_THAT(*sent, HasSubstr("os error "));
}

// A peer that never reads held the sender for ever.
TEST(Connection, SendWithADeadlineGivesUpOnAPeerThatTakesNothing) {
    Socket listener = listen_loopback(0);
    Connection connection = connect_through(listener);
    // 64 MiB (67108864 bytes). The client never reads, so once both buffers are full only the 300
    // ms deadline can end the send, and it must end with an error.
    const std::string body(64 << 20, 'x');  // more than the buffers of both ends hold
    EXPECT_NE(send_all(connection.server, "head", body, std::chrono::steady_clock::now() + 300ms), std::nullopt);
}

// The accept loop ends a connection whose thread waits on it; the thread closes it.
TEST(Connection, ShutdownOfBothSidesEndsAWaitInAnotherThread) {
    Socket listener = listen_loopback(0);
    Connection connection = connect_through(listener);
    std::thread waiter([&] {
        // The 60-second deadline is far longer than the test runs. The wait returns true because
        // the shutdown below makes the socket readable, not because the deadline passed.
        EXPECT_TRUE(wait_readable(connection.server, std::chrono::steady_clock::now() + 60s));
        char byte;
        const auto got = receive_some(connection.server, &byte, 1);
        EXPECT_TRUE(std::holds_alternative<std::string>(got) || std::get<std::size_t>(got) == 0)
            << "end of stream, or an error on Windows";
    });
    // Shutdown from another thread wakes the waiter without closing the socket under it.
    shutdown_both(connection.server);
    waiter.join();
    EXPECT_EQ(receive_to_end(connection.client), "") << "the client gets no word, only the end";
}

// A port with a listener must accept a connect and must refuse a second listen, and the refusal
// must carry the system's own text.
TEST(Listening, PortSomeoneListensOnIsRefused) {
    Socket listener = listen_loopback(0);
    EXPECT_TRUE(can_connect_loopback(port_of(listener)));
    EXPECT_FALSE(can_listen_loopback(port_of(listener), 16));
    auto second = listen_on(*numeric_address("127.0.0.1", port_of(listener)), 16);
    ASSERT_TRUE(std::holds_alternative<std::string>(second));
#ifdef _WIN32
    EXPECT_EQ(std::get<std::string>(second), windows::error_text(WSAEADDRINUSE));
#else
    // The system's message followed by its error code in parentheses.
    EXPECT_EQ(std::get<std::string>(second), "Address already in use (os error 98)");
#endif
}

// The server side closes first, as the panel does after every reply: its end of the
// connection stays in TIME_WAIT for a while.
TEST(Listening, PortWithConnectionsStillClosingCanBeTakenAgain) {
    std::uint16_t port;
    {
        Socket listener = listen_loopback(0);
        port = port_of(listener);
        Connection connection = connect_through(listener);
        connection.server.close();
        // The client sees the end with no bytes, so the server's close has reached it before the
        // listener goes away.
        EXPECT_EQ(receive_to_end(connection.client), "");
    }
    EXPECT_TRUE(can_listen_loopback(port, 16));
    // The port must be free to listen on again even with the server's end still closing.
    EXPECT_TRUE(listen_loopback(port).valid());
}

TEST(Addresses, NumericTextsAndTheirIps) {
    EXPECT_EQ(address_ip_text(*numeric_address("::1", 80)), "::1");
    EXPECT_EQ(numeric_address("::1", 80)->port(), 80);
    EXPECT_TRUE(numeric_address("::1", 80)->is_ipv6());
    EXPECT_TRUE(is_loopback_ip("127.9.9.9"));
    EXPECT_FALSE(is_loopback_ip("10.0.0.1"));
    EXPECT_TRUE(numeric_address("fe80::1%7", 80, /*allow_zone=*/true).has_value());
    // A zone suffix is accepted only when allow_zone is set, and a host name is never taken as a
    // numeric address.
    EXPECT_FALSE(numeric_address("fe80::1%7", 80).has_value());
    EXPECT_FALSE(numeric_address("localhost", 80).has_value());
    // resolve_stream also takes numeric text; its first result is the same address.
    auto resolved = resolve_stream("127.0.0.1", 8090);
    ASSERT_TRUE(std::holds_alternative<std::vector<SocketAddress>>(resolved));
    EXPECT_EQ(address_ip_text(std::get<std::vector<SocketAddress>>(resolved).at(0)), "127.0.0.1");
}

// A zone is at most ten decimal digits, and a number below 2^32.
TEST(Addresses, ZoneIsADecimalNumberOfThirtyTwoBits) {
    // 4294967295 is 2^32-1 and passes; 4294967296 does not. Leading zeros count toward the ten
    // digits, so eleven digits fail even for the value 1. Empty, signed, hexadecimal and named
    // zones fail, and IPv4 takes no zone at all.
    const std::pair<const char*, bool> cases[] = {
        {"fe80::1%0", true},           {"fe80::1%4294967295", true}, {"fe80::1%0000000001", true},
        {"fe80::1%4294967296", false}, {"fe80::1%00000000001", false}, {"fe80::1%", false},
        {"fe80::1%+1", false},         {"fe80::1%1a", false},         {"fe80::1%eth0", false},
        {"127.0.0.1%1", false},
    };
    for (const auto& [text, numeric] : cases)
        EXPECT_EQ(numeric_address(text, 80, /*allow_zone=*/true).has_value(), numeric) << text;
}

}  // namespace
}  // namespace qvk::platform
