// Repository listings of very many files through a qvk-panel process and the local HTTPS
// mirror: the listing needs no login, so what the panel holds while it reads a mirror's
// answer is what anyone can make it hold.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "download/download_support.h"
#include "load_support.h"
#include "panel/http.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/process_group.h"
#include "support/temp_dir.h"

namespace qvk::test {
namespace {

using namespace std::chrono_literals;

// 600 000 siblings: about 25 MB of answer, under the 32 MiB that a listing may read.
constexpr const char* kManyFilesRepo = "many/600000";
constexpr const char* kTooManyAnswer = R"({"error":"仓库文件过多（超过 100000 个），无法列出","ok":false})";
constexpr std::size_t kListingsAtOnce = 2;
// Generous: the listings that wait for a turn answer only after those before them.
constexpr std::chrono::seconds kAnswerWait{90};

struct ListingLoad {
    const char* name;
    int listings;                // asked for at the same time
    std::uint64_t most_peak_kib;  // the panel's peak resident memory (VmHWM)
};

void PrintTo(const ListingLoad& load, std::ostream* out) { *out << load.name; }

class ManyFilesListing : public ::testing::TestWithParam<ListingLoad> {};

// The panel's curl processes that run now.
std::size_t curl_children(pid_t panel) {
    auto running = running_processes();
    return std::count_if(running.begin(), running.end(),
                         [&](const ProcessEntry& p) { return p.ppid == panel && p.command == "curl"; });
}

TEST_P(ManyFilesListing, IsRefusedWithinAPeakMemoryBoundAndAtMostTwoReadAtOnce) {
    const ListingLoad load = GetParam();
    TempDir root, work;
    LocalMirror mirror(root.path(), 0);
    RunningPanel panel = start_panel(work.str(), {{"QVK_MIRROR_HOST", mirror.host()}, {"CURL_CA_BUNDLE", mirror.ca_file()}});
    const pid_t pid = panel.process->pid();

    std::vector<Response> replies(static_cast<std::size_t>(load.listings));
    std::atomic<int> left{load.listings};
    std::vector<std::thread> askers;
    for (auto& reply : replies) {
        askers.emplace_back([&] {
            reply = post(panel.port, "/api/download/repo/list", std::string(R"({"repo":")") + kManyFilesRepo + "\"}",
                         "", kAnswerWait);
            --left;
        });
    }
    std::size_t most_curls = 0;
    poll_until([&] {
        most_curls = std::max(most_curls, curl_children(pid));
        return left == 0;
    }, 120s, 20ms);
    for (auto& asker : askers) asker.join();

    for (const auto& reply : replies) {
        EXPECT_EQ(reply.status, 400) << reply.raw.substr(0, 200);
        EXPECT_EQ(reply.body, kTooManyAnswer);
    }
    EXPECT_LE(most_curls, kListingsAtOnce);
    EXPECT_EQ(get(panel.port, "/api/health").status, 200);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory hides the panel's";
#endif
    const std::uint64_t peak = proc_status_value(pid, "VmHWM").value_or(0);
    EXPECT_LT(peak, load.most_peak_kib) << "peak resident KiB";
}

INSTANTIATE_TEST_SUITE_P(Listings, ManyFilesListing,
                         ::testing::Values(ListingLoad{"one", 1, 128 << 10}, ListingLoad{"four_at_once", 4, 320 << 10}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string listing_request(std::uint16_t port, const std::string& repo) {
    const std::string body = R"({"repo":")" + repo + "\"}";
    return "POST /api/download/repo/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A client that asks and goes away at once.
void send_and_close(std::uint16_t port, const std::string& request) {
    const int fd = connect_loopback(port);
    if (fd < 0) return;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::close(fd);
}

std::map<std::string, std::optional<std::string>> mirror_env(const LocalMirror& mirror) {
    return {{"QVK_MIRROR_HOST", mirror.host()}, {"CURL_CA_BUNDLE", mirror.ca_file()}};
}

constexpr int kClosedListings = 1100;
constexpr int kReadListings = 20;
constexpr std::size_t kListingsThatMayWait = 8;
constexpr int kHealthProbes = 3;
constexpr const char* kBusyAnswer = R"({"error":"同时列出的仓库太多，请稍后再试","ok":false})";

// Listings of a slow mirror that waited for a turn without end, for clients long gone, held
// every connection thread: health went unanswered for minutes.
TEST(ListingFlood, SentAndClosedListingsLeaveHealthAnsweredAndTheOnesBeyondTheQueueAreTurnedAway) {
    ASSERT_GE(raise_open_file_limit(8192), 4096u);
    TempDir root, work;
    LocalMirror mirror(root.path(), 0);
    RunningPanel panel = start_panel(work.str(), mirror_env(mirror));
    const std::string slow = listing_request(panel.port, "delayed/5000");
    for (int i = 0; i < kClosedListings; ++i) send_and_close(panel.port, slow);
    std::atomic<bool> flooding{true};
    std::thread resender([&] {
        while (flooding) send_and_close(panel.port, slow);
    });

    for (int probe = 0; probe < kHealthProbes; ++probe) {
        Response health = get_by(panel.port, "/api/health", std::chrono::steady_clock::now() + qvk::kRequestDeadline);
        EXPECT_EQ(health.status, 200) << "probe " << probe;
    }
    std::vector<Response> replies(kReadListings);
    std::vector<std::thread> askers;
    for (auto& reply : replies) askers.emplace_back([&] { reply = exchange(panel.port, slow, kAnswerWait); });
    for (auto& asker : askers) asker.join();
    flooding = false;
    resender.join();

    std::size_t turned_away = 0;
    for (const auto& reply : replies) {
        if (reply.status == 503) {
            ++turned_away;
            EXPECT_EQ(reply.status_line, "HTTP/1.1 503 Service Unavailable");
            EXPECT_EQ(reply.body, kBusyAnswer);
        } else {
            EXPECT_EQ(reply.status, 200) << reply.raw.substr(0, 300);
            EXPECT_EQ(reply.body.rfind(R"({"count":1,)", 0), 0u) << reply.body.substr(0, 300);
        }
    }
    EXPECT_GE(turned_away, replies.size() - kListingsAtOnce - kListingsThatMayWait);
}

// A reply of about 12 MB that the client never reads held its thread until the panel ended.
TEST(UnreadListing, EndsItsConnectionSoonAfterTheReplyDeadline) {
    TempDir root, work;
    LocalMirror mirror(root.path(), 0);
    RunningPanel panel = start_panel(work.str(), mirror_env(mirror));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(panel.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = listing_request(panel.port, "many/100000");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kAnswerWait).count())), 1) << "no reply began";
    // Read nothing more: the connection must end by itself, reset by the panel.
    const bool ended = poll_until([&] {
        pollfd q{fd, 0, 0};
        return ::poll(&q, 1, 0) == 1 && (q.revents & (POLLHUP | POLLERR)) != 0;
    }, qvk::kReplyDeadline + 5s);
    EXPECT_TRUE(ended);
    ::close(fd);
    EXPECT_EQ(get(panel.port, "/api/health").status, 200);
}

}  // namespace
}  // namespace qvk::test
