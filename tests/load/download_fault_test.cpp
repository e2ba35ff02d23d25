// Download faults through a qvk-panel process and the local HTTPS mirror: the engine killed
// from outside, the download directory a full file system. Each job ends in "error" and the
// panel goes on. curl is the engine (no aria2c on PATH), trusting the mirror's test CA.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>

#include "download/download_support.h"
#include "load_support.h"
#include "panel/json.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"

namespace qvk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRepo = "owner/name";
constexpr std::size_t kLargeFile = 4 << 20;
constexpr std::size_t kSmallFile = 64 << 10;
constexpr std::uint64_t kSlowRate = 256 << 10;  // bytes/s: the killed job is still running
constexpr const char* kFullFsSize = "size=1m";
constexpr std::chrono::seconds kJobWait{60};
constexpr int kKilledExitCode = 128 + SIGKILL;

// A panel whose only engine is curl, pointed at a mirror of root.
class DownloadPanel {
public:
    DownloadPanel(const fs::path& root, std::uint64_t rate) : mirror_(root, rate) {
        link_programs(bin_.path(), {"curl", "sh", "cat"});
        panel_ = start_panel(work_.str(), {{"PATH", bin_.str()},
                                           {"CURL_CA_BUNDLE", mirror_.ca_file()},
                                           {"QVK_MIRROR_HOST", mirror_.host()},
                                           {"QVK_NO_AUTH", "1"}});
    }
    ~DownloadPanel() { post(port(), "/api/download/cancel", "{}"); }

    std::uint16_t port() const { return panel_.port; }
    pid_t pid() const { return panel_.process->pid(); }
    const LocalMirror& mirror() const { return mirror_; }

    Response start(const std::string& name, const fs::path& dir) {
        Json body = {{"url", mirror_.file_url(kRepo, name)}, {"dir", dir.string()}};
        return post(port(), "/api/download/start", dump_json(body));
    }

    Json status() const {
        return parse_json(get(port(), "/api/download/status").body).value_or(Json());
    }

    // The job's status once it has left "running"; null at the limit.
    Json finished_status() const {
        Json last;
        poll_until([&] {
            last = status();
            return last.value("state", "") != "running";
        }, kJobWait, 200ms);
        return last.value("state", "") == "running" ? Json() : last;
    }

private:
    TempDir bin_;
    TempDir work_;
    LocalMirror mirror_;
    RunningPanel panel_;
};

std::string command_line(const fs::path& proc) {
    std::ifstream in(proc / "cmdline", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process whose arguments hold url, once it runs.
std::optional<pid_t> engine_fetching(const std::string& url) {
    std::optional<pid_t> found;
    poll_until([&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (command_line(entry.path()).find(url) != std::string::npos) found = std::stoi(name);
        }
        return found.has_value();
    }, kJobWait);
    return found;
}

TEST(DownloadFaults, EngineKilledFromOutsideEndsTheJobInErrorWithItsExitCode) {
    TempDir root, target;
    add_repo_file(root.path(), kRepo, "model.gguf", kLargeFile, 1);
    DownloadPanel panel(root.path(), kSlowRate);
    ASSERT_EQ(panel.start("model.gguf", target.path()).status, 200);

    auto engine = engine_fetching(panel.mirror().file_url(kRepo, "model.gguf"));
    ASSERT_TRUE(engine) << "no engine process fetches the file";
    ASSERT_EQ(::kill(*engine, SIGKILL), 0);

    Json status = panel.finished_status();
    EXPECT_EQ(status.value("state", ""), "error") << status.dump();
    EXPECT_EQ(status.value("error", ""), "下载引擎退出码 " + std::to_string(kKilledExitCode));
    EXPECT_EQ(get(panel.port(), "/api/health").status, 200);
}

// A small tmpfs over a folder, seen only by this process and what it starts.
class FullFileSystem {
public:
    explicit FullFileSystem(const fs::path& where) : where_(where) {
        fs::create_directories(where);
        if (::unshare(CLONE_NEWNS) != 0) return;
        mounted_ = ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount("tmpfs", where.c_str(), "tmpfs", 0, kFullFsSize) == 0;
    }
    ~FullFileSystem() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path where_;
    bool mounted_ = false;
};

TEST(DownloadFaults, FullDownloadFileSystemEndsTheJobInErrorAndThePanelGoesOn) {
    TempDir root, target;
    FullFileSystem full(target / "full");
    if (!full.mounted()) GTEST_SKIP() << "no private mount namespace here (needs root)";
    add_repo_file(root.path(), kRepo, "model.gguf", kLargeFile, 2);
    add_repo_file(root.path(), kRepo, "small.bin", kSmallFile, 3);
    DownloadPanel panel(root.path(), 0);

    ASSERT_EQ(panel.start("model.gguf", target / "full").status, 200);
    Json status = panel.finished_status();
    EXPECT_EQ(status.value("state", ""), "error") << status.dump();
    EXPECT_EQ(status.value("error", "").rfind("下载引擎退出码 ", 0), 0u) << status.dump();

    EXPECT_EQ(get(panel.port(), "/api/health").status, 200);
    ASSERT_EQ(panel.start("small.bin", target / "room").status, 200);
    status = panel.finished_status();
    EXPECT_EQ(status.value("state", ""), "done") << status.dump();
    EXPECT_EQ(fs::file_size(target / "room" / "small.bin"), kSmallFile);
}

}  // namespace
}  // namespace qvk::test
