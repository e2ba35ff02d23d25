// Listening sockets through the platform layer.
#include <gtest/gtest.h>

#include "platform/socket.h"

namespace qvk::platform {
namespace {

Socket listen_loopback(std::uint16_t port) {
    auto bound = listen_on(*numeric_address("127.0.0.1", port), 16);
    if (auto* error = std::get_if<std::string>(&bound)) ADD_FAILURE() << *error;
    return std::move(std::get<Socket>(bound));
}

std::uint16_t port_of(const Socket& socket) { return local_address(socket)->port(); }

// The server side closes first, as the panel does after every reply: its end of the
// connection stays in TIME_WAIT for a minute.
void serve_one_connection(const Socket& listener) {
    auto connected = connect_to(*numeric_address("127.0.0.1", port_of(listener)));
    // A failed ASSERT in this void helper returns only from the helper. The test goes on to check
    // the port.
    ASSERT_TRUE(std::holds_alternative<Socket>(connected)) << std::get<std::string>(connected);
    const Socket& client = std::get<Socket>(connected);
    auto accepted = accept_connection(listener);
    ASSERT_TRUE(std::holds_alternative<Accepted>(accepted));
    // The server end is closed first, before the client reads.
    std::get<Accepted>(accepted).connection.close();
    char byte;
    // A count of zero, rather than error text, is how the server's close reaches the client: as
    // the end of the stream.
    EXPECT_EQ(receive_some(client, &byte, 1), (std::variant<std::size_t, std::string>{std::size_t{0}}));
}

TEST(Listen, PortWithConnectionsStillClosingCanBeTakenAgain) {
    std::uint16_t port;
    {
        Socket listener = listen_loopback(0);
        port = port_of(listener);
        serve_one_connection(listener);
    }
    EXPECT_TRUE(can_listen_loopback(port, 16));
    Socket again = listen_loopback(port);
    EXPECT_TRUE(again.valid());
}

TEST(Listen, PortSomeoneListensOnIsStillRefused) {
    Socket listener = listen_loopback(0);
    // Both the probe and a real listen must fail while the listener holds the port.
    EXPECT_FALSE(can_listen_loopback(port_of(listener), 16));
    auto second = listen_on(*numeric_address("127.0.0.1", port_of(listener)), 16);
    ASSERT_TRUE(std::holds_alternative<std::string>(second));
    // The exact text the system gives for a taken address, with its error code in parentheses.
    EXPECT_EQ(std::get<std::string>(second), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace qvk::platform
