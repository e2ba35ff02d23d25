// The floor of the panel's design, at its leanest: a thread per connection on the panel's
// stack size, one read until the blank line, and the panel's reply bytes from memory.
// qvk-bench-floor <port> <reply file>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "panel/http.h"
#include "panel/listener.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace {

using namespace qvk;

// Received into the heap, as the panel does, so that the thread touches few stack pages.
void answer(const platform::Socket& connection, std::string_view reply) {
    std::string received(kMaxRequestBytes, '\0');
    std::size_t used = 0;
    while (used < kMaxRequestBytes && std::string_view(received.data(), used).find("\r\n\r\n") == std::string_view::npos) {
        const auto got = platform::receive_some(connection, received.data() + used, kMaxRequestBytes - used);
        const auto* n = std::get_if<std::size_t>(&got);
        if (n == nullptr || *n == 0) return;
        used += *n;
    }
    (void)platform::send_all(connection, reply);  // a client gone before its reply is no matter here
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <reply file>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    static const std::string reply((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (reply.empty()) {
        std::fprintf(stderr, "%s: no reply to send\n", argv[2]);
        return 2;
    }

    const auto address = platform::numeric_address("127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1])));
    auto bound = platform::listen_on(*address, kListenBacklog);
    if (auto* error = std::get_if<std::string>(&bound)) {
        std::fprintf(stderr, "listen: %s\n", error->c_str());
        return 1;
    }
    const auto& listener = std::get<platform::Socket>(bound);
    std::fprintf(stderr, "listening\n");
    for (;;) {
        auto accepted = platform::accept_connection(listener);
        auto* connection = std::get_if<platform::Accepted>(&accepted);
        if (connection == nullptr) continue;
        auto error = platform::start_detached(kConnectionStackBytes,
                                              [socket = std::move(connection->connection)]() noexcept {
                                                  answer(socket, reply);
                                              });
        if (error) std::fprintf(stderr, "thread: %s\n", error->c_str());
    }
}
