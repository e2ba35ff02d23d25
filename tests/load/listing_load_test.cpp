// Repository listings of very many files through a qvk-panel process and the local HTTPS
// mirror: the listing needs no login, so what the panel holds while it reads a mirror's
// answer is what anyone can make it hold.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/download_support.h"
#include "load_support.h"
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

}  // namespace
}  // namespace qvk::test
