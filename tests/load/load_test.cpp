// The panel under sustained load and under many connections that send nothing.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "load_support.h"
#include "panel/http.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"

namespace qvk::test {
namespace {

using namespace std::chrono_literals;

constexpr int kLoadConnections = 256;
constexpr std::chrono::seconds kWarmUp{10};
constexpr std::chrono::seconds kLoad{60};
constexpr std::chrono::milliseconds kSettle{15000};
constexpr double kRssGrowthAllowed = 0.05;

constexpr int kIdleConnections = 1000;
constexpr std::chrono::seconds kIdleCloseWait{60};

// More held connections than the panel serves at once (1024): the rest wait in the backlog
// and, beyond it, in the kernel's SYN retries.
constexpr int kHeldConnections = 4000;
// Enough to take every connection thread and part of the backlog (128) behind them, so that a
// request made next is queued, not dropped.
constexpr int kHeldBeforeHealth = 1100;
constexpr std::uint64_t kMostThreads = 1100;
constexpr std::chrono::seconds kHealthWithin{25};
constexpr std::chrono::seconds kReplyWait{60};

const char* const kMixKinds[] = {"health", "history", "chart", "script", "page", "state"};

// Every answer was its route's own and nothing failed on the way.
void expect_clean_mix(const std::map<std::string, std::uint64_t>& figures, int connections) {
    ASSERT_FALSE(figures.empty()) << "wrk did not run to its end";
    EXPECT_GT(figures.at("requests"), 0u);
    for (const char* error : {"error_connect", "error_read", "error_write", "error_status", "error_timeout"}) {
        EXPECT_EQ(figures.at(error), 0u) << error;
    }
    EXPECT_EQ(figures.at("foreign"), 0u) << "answers that belong to no route of the mix";
    for (const char* kind : kMixKinds) {
        auto sent = figures.at(std::string("sent_") + kind);
        auto got = figures.at(std::string("got_") + kind);
        EXPECT_LE(got, sent) << kind;
        EXPECT_LE(sent - std::min(sent, got), static_cast<std::uint64_t>(connections)) << kind;
    }
}

std::uint64_t threads_of(pid_t pid) { return proc_status_value(pid, "Threads").value_or(0); }

// The lowest thread count seen over a short while: the panel's own threads, no connection's.
std::uint64_t settled_threads(pid_t pid) {
    std::uint64_t lowest = threads_of(pid);
    poll_until([&] { lowest = std::min(lowest, threads_of(pid)); return false; }, 1000ms, 50ms);
    return lowest;
}

TEST(PanelUnderLoad, RouteMixAnswersEveryRequestAndGivesBackThreadsAndMemory) {
    TempDir dir;
    RunningPanel panel = start_panel(dir.str(), fixture_env());
    const pid_t pid = panel.process->pid();
    const std::uint64_t idle_threads = settled_threads(pid);

    expect_clean_mix(run_route_mix(panel.port, kLoadConnections, kWarmUp), kLoadConnections);
    ASSERT_TRUE(poll_until([&] { return threads_of(pid) <= idle_threads; }, kSettle));
    const std::uint64_t warm_rss = proc_status_value(pid, "VmRSS").value_or(0);

    expect_clean_mix(run_route_mix(panel.port, kLoadConnections, kLoad), kLoadConnections);
    EXPECT_TRUE(poll_until([&] { return threads_of(pid) <= idle_threads; }, kSettle))
        << "threads: " << threads_of(pid) << ", idle: " << idle_threads;
    const std::uint64_t rss = proc_status_value(pid, "VmRSS").value_or(0);
    EXPECT_LE(rss, warm_rss + static_cast<std::uint64_t>(warm_rss * kRssGrowthAllowed))
        << "resident KiB after the load: " << rss << ", after the warm-up: " << warm_rss;
    EXPECT_EQ(get(panel.port, "/api/health").status, 200);
}

// Waits until the panel has closed each connection; how many it closed.
int count_closed(std::vector<int>& fds, std::chrono::steady_clock::time_point deadline) {
    int closed = 0;
    std::vector<pollfd> open;
    for (int fd : fds) open.push_back({fd, POLLIN, 0});
    while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
        if (::poll(open.data(), open.size(), 200) <= 0) continue;
        std::vector<pollfd> still_open;
        for (const auto& p : open) {
            char byte;
            if (p.revents != 0 && ::recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) ++closed;
            else still_open.push_back({p.fd, POLLIN, 0});
        }
        open = std::move(still_open);
    }
    return closed;
}

TEST(PanelUnderLoad, ThousandSilentConnectionsLeaveHealthAnsweringAndCloseAfterTheirDeadline) {
    // The panel inherits the limit: one descriptor per silent connection on each side.
    ASSERT_GE(raise_open_file_limit(4 * kIdleConnections), static_cast<std::uint64_t>(2 * kIdleConnections + 64));
    TempDir dir;
    RunningPanel panel = start_panel(dir.str(), fixture_env());

    std::vector<int> silent;
    const auto first_connect = std::chrono::steady_clock::now();
    for (int i = 0; i < kIdleConnections; ++i) {
        int fd = connect_loopback(panel.port);
        ASSERT_GE(fd, 0) << "connection " << i;
        silent.push_back(fd);
    }

    Response health = get(panel.port, "/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body.rfind("{\"model\":", 0), 0u) << health.body;

    // None may close before its deadline, which starts no earlier than its connect.
    EXPECT_EQ(count_closed(silent, first_connect + qvk::kRequestDeadline - 1s), 0);
    EXPECT_EQ(count_closed(silent, first_connect + kIdleCloseWait), kIdleConnections);
    for (int fd : silent) ::close(fd);
}

// A connect that does not wait for the handshake; -1 when no socket could be made.
int start_connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(PanelUnderLoad, FourThousandHeldConnectionsKeepThreadsBoundedAndHealthAnswered) {
    ASSERT_GE(raise_open_file_limit(2 * kHeldConnections), static_cast<std::uint64_t>(kHeldConnections + 64));
    TempDir dir;
    RunningPanel panel = start_panel(dir.str(), fixture_env());
    const pid_t pid = panel.process->pid();
    const std::uint64_t idle_threads = settled_threads(pid);

    std::vector<int> held;
    for (int i = 0; i < kHeldBeforeHealth; ++i) {
        int fd = connect_loopback(panel.port);
        ASSERT_GE(fd, 0) << "connection " << i;
        held.push_back(fd);
    }
    const int health = connect_loopback(panel.port);
    ASSERT_GE(health, 0);
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(health, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const auto asked = std::chrono::steady_clock::now();
    while (held.size() < static_cast<std::size_t>(kHeldConnections)) {
        int fd = start_connect(panel.port);
        ASSERT_GE(fd, 0) << "connection " << held.size();
        held.push_back(fd);
    }

    // The answer comes once connections ahead of it reach their deadline and free a thread.
    // Threads are watched for as long as the answer may take, while the held connections
    // that wait beyond the backlog keep retrying.
    std::string raw;
    std::optional<std::chrono::steady_clock::duration> answered_after;
    std::uint64_t most_threads = 0;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        most_threads = std::max(most_threads, threads_of(pid));
        if (now >= asked + (answered_after ? kHealthWithin : kReplyWait)) break;
        if (answered_after) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        pollfd p{health, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(health, buf, sizeof buf, 0);
        if (n > 0) raw.append(buf, static_cast<std::size_t>(n));
        else answered_after = std::chrono::steady_clock::now() - asked;
    }

    Response reply = parse_response(raw);
    EXPECT_EQ(reply.status, 200) << raw;
    EXPECT_EQ(reply.body.rfind("{\"model\":", 0), 0u) << reply.body;
    EXPECT_LE(answered_after.value_or(kReplyWait), kHealthWithin)
        << "answered after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(answered_after.value_or(kReplyWait)).count() << " ms";
    EXPECT_LE(most_threads, kMostThreads);

    ::close(health);
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(poll_until([&] { return threads_of(pid) <= idle_threads; }, kIdleCloseWait))
        << "threads: " << threads_of(pid) << ", idle: " << idle_threads;
    EXPECT_EQ(get(panel.port, "/api/health").status, 200);
}

// Sockets that send nothing and reconnect the moment the panel drops them, kept up by a thread
// of their own. A connect that has not gone through soon is made anew rather than left to the
// system's slow retries, so the backlog stays as full as they can keep it.
class Reconnecting {
public:
    Reconnecting(std::uint16_t port, int count)
        : port_(port), sockets_(static_cast<std::size_t>(count), pollfd{-1, 0, 0}), started_(sockets_.size()) {
        for (std::size_t i = 0; i < sockets_.size(); ++i) connect_anew(i);
        thread_ = std::thread([this] { run(); });
    }
    ~Reconnecting() {
        stop_ = true;
        thread_.join();
        for (const auto& p : sockets_)
            if (p.fd >= 0) ::close(p.fd);
    }
    Reconnecting(const Reconnecting&) = delete;
    Reconnecting& operator=(const Reconnecting&) = delete;

    std::uint64_t reconnects() const { return reconnects_; }

private:
    static constexpr auto kConnectRetry = std::chrono::milliseconds(200);

    void connect_anew(std::size_t i) {
        if (sockets_[i].fd >= 0) ::close(sockets_[i].fd);
        sockets_[i] = {start_connect(port_), POLLOUT, 0};
        started_[i] = std::chrono::steady_clock::now();
    }

    void run() {
        while (!stop_) {
            ::poll(sockets_.data(), sockets_.size(), 20);
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                pollfd& p = sockets_[i];
                if (p.fd < 0 || (p.events == POLLOUT && p.revents == 0 && now - started_[i] > kConnectRetry)) {
                    connect_anew(i);
                } else if (p.events == POLLOUT && p.revents != 0) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) p.events = POLLIN;
                    else connect_anew(i);
                } else if (p.revents != 0) {
                    char byte;
                    const ssize_t n = ::recv(p.fd, &byte, 1, MSG_DONTWAIT);
                    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
                    connect_anew(i);
                    ++reconnects_;
                }
            }
        }
    }

    const std::uint16_t port_;
    std::vector<pollfd> sockets_;
    std::vector<std::chrono::steady_clock::time_point> started_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> reconnects_{0};
    std::thread thread_;
};

constexpr int kReconnectingSockets = 1300;
constexpr std::uint64_t kReconnectsBeforeProbes = 1000;
constexpr int kHealthProbes = 3;

// Dropped at their deadline, they were back at once and held every connection thread again,
// so that health went unanswered for minutes.
TEST(PanelUnderLoad, ReconnectingIdleSocketsLeaveHealthAnsweredWithinTheRequestDeadline) {
    ASSERT_GE(raise_open_file_limit(4 * kReconnectingSockets), static_cast<std::uint64_t>(2 * kReconnectingSockets + 64));
    TempDir dir;
    RunningPanel panel = start_panel(dir.str(), fixture_env());
    Reconnecting idle(panel.port, kReconnectingSockets);
    // Once about every connection thread has dropped one of them, they take the threads
    // again as they come free.
    ASSERT_TRUE(poll_until([&] { return idle.reconnects() >= kReconnectsBeforeProbes; }, kIdleCloseWait))
        << "reconnects: " << idle.reconnects();
    for (int probe = 0; probe < kHealthProbes; ++probe) {
        const auto asked = std::chrono::steady_clock::now();
        Response health = get_by(panel.port, "/api/health", asked + qvk::kRequestDeadline);
        EXPECT_EQ(health.status, 200) << "probe " << probe << " after " << idle.reconnects() << " reconnects";
        EXPECT_EQ(health.body.rfind("{\"model\":", 0), 0u) << health.body;
    }
}

}  // namespace
}  // namespace qvk::test
