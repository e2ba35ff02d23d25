// A model server that accepts and never answers: the panel marks it down and goes on answering.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "load_support.h"
#include "panel/monitor.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"

namespace qvk::test {
namespace {

using namespace std::chrono_literals;

// Three failed probes, each after a sampler pause and curl's own limit, with room to spare.
constexpr std::chrono::seconds kModelServerDownWait{90};
// Upper bound for getting the model server's port: the constructor retries the bind every 200 ms
// for this long before giving up.
constexpr std::chrono::seconds kPortWait{60};

// Accepts on 127.0.0.1:8008 and holds every connection without reading or answering.
class SilentModelServer {
public:
    // The worker thread starts only after a bind has succeeded, so an unbound stub has no thread,
    // and the destructor's joinable check covers that case.
    SilentModelServer() {
        // Another program's stub may still be going away.
        bound_ = poll_until([this] { return try_bind(); }, kPortWait, 200ms);
        if (bound_) thread_ = std::thread([this] { hold_connections(); });
    }
    // stop_ is set before the join, and the worker's poll wakes every 100 ms, so the join returns
    // soon after. held_ is closed only after the join because the worker appends to it without a
    // lock.
    ~SilentModelServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : held_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    bool bound() const { return bound_; }
    int accepted() const { return accepted_; }

private:
    // Each attempt first closes the previous attempt's socket, so the repeated retries leak no
    // descriptors. SO_REUSEADDR lets the bind succeed while earlier connections on the port linger
    // in TIME_WAIT.
    bool try_bind() {
        if (listener_ >= 0) ::close(listener_);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(qvk::kModelServerPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(listener_, 16) == 0;
    }

    // Accepted sockets are never read or written, only kept open. The panel's connect therefore
    // succeeds, and its request then waits on its own time limit.
    void hold_connections() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            held_.push_back(fd);
            ++accepted_;
        }
    }
    int listener_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    // Atomic because the test thread reads the count while the worker increments it; held_ is not
    // read until after the join.
    std::atomic<int> accepted_{0};
    std::vector<int> held_;
    std::thread thread_;
};

TEST(ModelServerFaults, ModelServerThatNeverAnswersTurnsHealthFalseWhileHealthKeepsAnswering) {
    SilentModelServer model_server;
    ASSERT_TRUE(model_server.bound()) << "port 8008 is taken";
    TempDir dir;
    RunningPanel panel = start_panel(dir.str(), fixture_env());

    int unanswered = 0;
    std::string body;
    // Asks for health every 500 ms. Any reply other than 200 is counted, so the test also proves
    // health kept answering while the model server hung.
    bool down = poll_until([&] {
        Response health = get(panel.port, "/api/health");
        if (health.status != 200) ++unanswered;
        body = health.body;
        return body == R"({"model":"","ok":false})";
    }, kModelServerDownWait, 500ms);
    EXPECT_TRUE(down) << "last health answer: " << body;
    EXPECT_EQ(unanswered, 0);
    // At least three connections reached the stub, so the down state came from probes that
    // connected and then got no answer, not from refused connects.
    EXPECT_GE(model_server.accepted(), 3);
}

}  // namespace
}  // namespace qvk::test
