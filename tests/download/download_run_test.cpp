// Real downloads by aria2c and by curl from the local HTTPS mirror: progress, completion,
// failures, cancel and resume.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "download_support.h"
#include "panel/download.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

using namespace std::chrono_literals;
using test::LocalMirror;
using test::ScopedEnv;
using test::TempDir;

constexpr std::uint64_t kRate = 12'000'000;     // bytes/s the mirror sends
constexpr std::uint64_t kSlowRate = 2'000'000;  // for cancel: the job outlives the test's steps
constexpr std::uint64_t kResumeRate = 6'000'000;  // slow enough to cancel a job part of the way
// A transfer of over 8 s, long enough to show an engine that holds back what it received.
constexpr std::uint64_t kSteadyRate = 1'000'000;
constexpr std::size_t kSteadySize = 9 << 20;
constexpr auto kFirstBytesWithin = 3s;
constexpr std::uint64_t kMostBehind = 2 << 20;
// Allocated bytes may run ahead of received ones by a block at the end of each of aria2c's
// 16 segments.
constexpr std::uint64_t kBlockSlack = 16 * 4096;
constexpr const char* kRepo = "owner/name";

struct Engine {
    const char* name;
    bool aria2c;
};
constexpr Engine kAria2c{"aria2c", true};
constexpr Engine kCurl{"curl", false};

// A mirror, a download folder and the environment that points the engines at the mirror.
class MirrorRun {
public:
    MirrorRun(Engine engine, std::uint64_t rate) : engine_(engine) {
        mirror_.emplace(root_.path(), rate);
        std::map<std::string, std::optional<std::string>> vars = {{"QVK_MIRROR_HOST", mirror_->host()},
                                                                   {"CURL_CA_BUNDLE", mirror_->ca_file()}};
        if (engine.aria2c) {
            std::string why;
            trusted_ = test::trust_bundle_as_system(mirror_->bundle_file(), why);
            if (!trusted_) ADD_FAILURE() << "aria2c cannot be made to trust the test CA: " << why;
        } else {
            test::link_programs(work_ / "bin", {"curl", "sh"});
            vars["PATH"] = (work_ / "bin").string();
        }
        env_.emplace(std::move(vars));
    }
    // No engine outlives its test.
    ~MirrorRun() { cancel_download(downloads); }
    MirrorRun(const MirrorRun&) = delete;
    MirrorRun& operator=(const MirrorRun&) = delete;

    std::string add(const std::string& name, std::size_t size, std::uint32_t seed) {
        return test::add_repo_file(root_.path(), kRepo, name, size, seed);
    }
    std::string downloads_dir() const { return (work_ / "models").string(); }
    const std::filesystem::path& work_dir() const { return work_.path(); }
    std::string on_disk(const std::string& name) const { return test::read_file(work_ / "models" / name); }
    LocalMirror& mirror() { return *mirror_; }
    const Engine& engine() const { return engine_; }
    Shared<DownloadState> downloads = Shared<DownloadState>::make();

    std::vector<SelectedFile> listed_files(const std::string& typed = kRepo) {
        Json listing = list_repo_files(typed);
        std::vector<SelectedFile> files;
        for (const auto& item : listing.at("files")) files.push_back({item.at("name"), item.at("size")});
        return files;
    }

private:
    Engine engine_;
    TempDir root_;
    TempDir work_;
    std::optional<LocalMirror> mirror_;
    std::optional<ScopedEnv> env_;
    bool trusted_ = true;
};

void expect_finished_done(const Json& last, std::uint64_t size) {
    EXPECT_EQ(last.value("state", ""), "done") << last.dump();
    EXPECT_EQ(last.value("error", "?"), "");
    EXPECT_EQ(dump_json(last.at("pct")), "100.0");
    EXPECT_EQ(last.at("size"), size);
    EXPECT_EQ(last.at("total"), size);
    EXPECT_EQ(last.at("speed"), 0u);
}

// One status answer between two readings of what the mirror has sent: the files cannot hold
// more than the second, and an engine that writes what it receives holds nearly the first.
struct Sample {
    Json status;
    std::uint64_t sent_before = 0;
    std::uint64_t sent_after = 0;
    std::chrono::steady_clock::duration since_start{};
};

std::vector<Sample> follow_to_end(MirrorRun& run, std::chrono::steady_clock::time_point started) {
    std::vector<Sample> samples;
    for (auto deadline = started + 90s; std::chrono::steady_clock::now() < deadline;) {
        Sample sample;
        sample.sent_before = run.mirror().sent();
        sample.status = download_status(run.downloads);
        sample.sent_after = run.mirror().sent();
        sample.since_start = std::chrono::steady_clock::now() - started;
        samples.push_back(sample);
        if (sample.status.at("state") != "running") break;
        std::this_thread::sleep_for(150ms);
    }
    return samples;
}

std::uint64_t size_of(const Sample& sample) { return sample.status.at("size"); }

void expect_progress_follows_the_mirror(const std::vector<Sample>& samples, std::uint64_t total) {
    ASSERT_FALSE(samples.empty());
    auto first_bytes = std::find_if(samples.begin(), samples.end(), [](const Sample& s) { return size_of(s) > 0; });
    ASSERT_NE(first_bytes, samples.end());
    EXPECT_LE(first_bytes->since_start, kFirstBytesWithin) << first_bytes->status.dump();
    bool saw_partial = false;
    for (const Sample& sample : samples) {
        const std::uint64_t size = size_of(sample);
        EXPECT_EQ(sample.status.at("total"), total);
        EXPECT_LE(size, sample.sent_after + kBlockSlack) << sample.status.dump();
        EXPECT_GE(size + kMostBehind, sample.sent_before) << sample.status.dump();
        double pct = sample.status.at("pct").get<double>();
        EXPECT_LE(pct, 100.0 * static_cast<double>(sample.sent_after + kBlockSlack) / total + 0.05) << sample.status.dump();
        saw_partial = saw_partial || (size > 0 && size < total);
    }
    EXPECT_TRUE(saw_partial);
}

void single_file_to_done(Engine engine) {
    MirrorRun run(engine, kSteadyRate);
    const std::string bytes = run.add("Q4/model-Q4_K_M.gguf", kSteadySize, 1);
    const std::string url = run.mirror().file_url(kRepo, "Q4/model-Q4_K_M.gguf") + "?download=true";
    const auto started = std::chrono::steady_clock::now();
    DownloadOutcome outcome = start_download(run.downloads, url, run.downloads_dir());
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.message, std::string("已启动（引擎 ") + engine.name + "），保存到 " + run.downloads_dir() +
                                   "/model-Q4_K_M.gguf");

    std::vector<Sample> samples = follow_to_end(run, started);
    expect_progress_follows_the_mirror(samples, kSteadySize);
    const Json& first = samples.front().status;
    EXPECT_EQ(first.at("state"), "running");
    EXPECT_EQ(first.at("engine"), engine.name);
    EXPECT_EQ(first.at("filename"), "model-Q4_K_M.gguf");
    expect_finished_done(samples.back().status, kSteadySize);
    EXPECT_EQ(test::sha256_hex(run.on_disk("model-Q4_K_M.gguf")), test::sha256_hex(bytes));
    EXPECT_FALSE(run.downloads.lock()->child);
}

TEST(SingleFileDownload, Aria2cRunsToDoneWithProgressFollowingTheBytesSent) { single_file_to_done(kAria2c); }

TEST(SingleFileDownload, CurlWithoutAria2cRunsToDoneWithProgressFollowingTheBytesSent) { single_file_to_done(kCurl); }

TEST(SingleFileDownload, MissingFileUnderCurlEndsInErrorWithExitCode22) {
    MirrorRun run(kCurl, kRate);
    run.add("present.gguf", 10, 1);
    DownloadOutcome outcome =
        start_download(run.downloads, run.mirror().file_url(kRepo, "missing.gguf"), run.downloads_dir());
    ASSERT_TRUE(outcome.ok) << outcome.message;
    Json last = test::poll_until_finished(run.downloads).back();
    EXPECT_EQ(last.value("state", ""), "error");
    EXPECT_EQ(last.value("error", ""), "下载引擎退出码 22");
    EXPECT_EQ(last.at("speed"), 0u);
    EXPECT_EQ(last.at("engine"), "curl");
}

// Typed as the hub's page of the repository, as it is copied from a browser.
void repository_to_done(Engine engine) {
    MirrorRun run(engine, kSteadyRate);
    // Brackets would make curl expand the URL into other transfers without -g.
    const std::map<std::string, std::string> files = {
        {"Q4/part-1.gguf", run.add("Q4/part-1.gguf", 4 << 20, 1)},
        {"Q4/part-2.gguf", run.add("Q4/part-2.gguf", 2 << 20, 2)},
        {"Q8/part-[1-2].gguf", run.add("Q8/part-[1-2].gguf", 3 << 20, 3)},
    };
    run.add(".gitattributes", 20, 4);
    const std::string typed = "https://huggingface.co/owner/name/tree/main";
    std::vector<SelectedFile> selected = run.listed_files(typed);
    ASSERT_EQ(selected.size(), 3u);
    const auto started = std::chrono::steady_clock::now();
    DownloadOutcome outcome = start_repo_download(run.downloads, typed, selected, run.downloads_dir());
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.message, std::string("开始下载：3（引擎 ") + engine.name + "）");

    std::vector<Sample> samples = follow_to_end(run, started);
    expect_progress_follows_the_mirror(samples, kSteadySize);
    EXPECT_EQ(samples.front().status.at("filename"), "3 个文件（owner/name）");
    EXPECT_EQ(samples.front().status.at("path"), run.downloads_dir());
    expect_finished_done(samples.back().status, kSteadySize);
    for (const auto& [name, bytes] : files) EXPECT_EQ(test::sha256_hex(run.on_disk(name)), test::sha256_hex(bytes)) << name;
}

TEST(RepositoryDownload, ThreeFilesInTwoFoldersByAria2c) { repository_to_done(kAria2c); }

TEST(RepositoryDownload, ThreeFilesInTwoFoldersByTheCurlScript) { repository_to_done(kCurl); }

// aria2c trims the blank of " ../users.json" and would replace users.json beside the folder.
TEST(RepositoryDownload, HostileNameInTheListingWritesNothingOutsideTheDownloadFolder) {
    MirrorRun run(kAria2c, kRate);
    run.add(" ../users.json", 100, 1);  // a folder named " .." in the repository
    const std::string good = run.add("Q4/ok.gguf", 1000, 2);
    std::vector<SelectedFile> selected = run.listed_files();
    ASSERT_EQ(selected.size(), 2u);
    DownloadOutcome outcome = start_repo_download(run.downloads, kRepo, selected, run.downloads_dir());
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.message, "开始下载：1（引擎 aria2c）");

    expect_finished_done(test::poll_until_finished(run.downloads).back(), good.size());
    EXPECT_EQ(run.on_disk("Q4/ok.gguf"), good);
    EXPECT_FALSE(std::filesystem::exists(run.work_dir() / "users.json"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(run.downloads_dir()) / " .."));
}

TEST(RepositoryDownload, ExitZeroWithAFileOfAnotherSizeThanDeclaredEndsInError) {
    MirrorRun run(kCurl, kRate);
    run.add("README.md", 3, 1);
    DownloadOutcome outcome = start_repo_download(run.downloads, kRepo, {{"README.md", 4}}, run.downloads_dir());
    ASSERT_TRUE(outcome.ok) << outcome.message;
    Json last = test::poll_until_finished(run.downloads).back();
    EXPECT_EQ(last.value("state", ""), "error");
    EXPECT_EQ(last.value("error", ""), "文件大小不符：README.md（3 B / 4 B）");
    EXPECT_EQ(last.at("filename"), "README.md");
}

TEST(CancelDownload, CurlScriptCancelEndsShAndItsCurlAndTheFileStopsGrowing) {
    MirrorRun run(kCurl, kSlowRate);
    run.add("Q4/part-1.gguf", 8 << 20, 1);
    ASSERT_TRUE(start_repo_download(run.downloads, kRepo, {{"Q4/part-1.gguf", 8 << 20}}, run.downloads_dir()).ok);
    const pid_t group = test::engine_pid(run.downloads);
    ASSERT_GT(group, 0);
    ASSERT_TRUE(test::poll_status(run.downloads, [](const Json& s) { return s.at("size").get<std::uint64_t>() > 0; }));

    DownloadOutcome outcome = cancel_download(run.downloads);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.message, "已取消");
    EXPECT_TRUE(test::wait_group_gone(group)) << "still running: " << test::live_group_members(group).size();

    Json after = download_status(run.downloads);
    EXPECT_EQ(after.at("state"), "canceled");
    EXPECT_EQ(after.at("speed"), 0u);
    const std::uint64_t size = after.at("size");
    EXPECT_LT(size, 8u << 20);
    std::this_thread::sleep_for(500ms);  // time in which a live curl would write about 1 MB
    EXPECT_EQ(download_status(run.downloads).at("size"), size);
    EXPECT_EQ(download_status(run.downloads).at("state"), "canceled");
}

TEST(CancelDownload, RepositoryCancelledAndStartedAgainMatchesTheMirror) {
    MirrorRun run(kAria2c, kResumeRate);
    const std::map<std::string, std::string> files = {
        {"Q4/part-1.gguf", run.add("Q4/part-1.gguf", 3 << 20, 1)},
        {"Q4/part-2.gguf", run.add("Q4/part-2.gguf", 2 << 20, 2)},
        {"Q8/part-1.gguf", run.add("Q8/part-1.gguf", 3 << 20, 3)},
    };
    std::vector<SelectedFile> selected = run.listed_files();
    ASSERT_TRUE(start_repo_download(run.downloads, kRepo, selected, run.downloads_dir()).ok);
    const pid_t group = test::engine_pid(run.downloads);
    ASSERT_TRUE(test::poll_status(run.downloads,
                                  [](const Json& s) { return s.at("size").get<std::uint64_t>() >= (2u << 20); }));
    EXPECT_EQ(cancel_download(run.downloads).message, "已取消");
    ASSERT_TRUE(test::wait_group_gone(group));
    EXPECT_EQ(download_status(run.downloads).at("state"), "canceled");

    DownloadOutcome again = start_repo_download(run.downloads, kRepo, selected, run.downloads_dir());
    ASSERT_TRUE(again.ok) << again.message;
    expect_finished_done(test::poll_until_finished(run.downloads).back(), 8u << 20);
    for (const auto& [name, bytes] : files) EXPECT_EQ(test::sha256_hex(run.on_disk(name)), test::sha256_hex(bytes)) << name;
}

TEST(StartDownload, StartWhileAJobRunsGetsTheBusyAnswer) {
    MirrorRun run(kCurl, kSlowRate);
    run.add("big.gguf", 8 << 20, 1);
    ASSERT_TRUE(start_download(run.downloads, run.mirror().file_url(kRepo, "big.gguf"), run.downloads_dir()).ok);
    const pid_t group = test::engine_pid(run.downloads);

    DownloadOutcome single = start_download(run.downloads, run.mirror().file_url(kRepo, "big.gguf"), run.downloads_dir());
    EXPECT_FALSE(single.ok);
    EXPECT_EQ(single.message, "已有下载在进行，先等它完成或取消");
    DownloadOutcome repo = start_repo_download(run.downloads, kRepo, {{"big.gguf", 1}}, run.downloads_dir());
    EXPECT_FALSE(repo.ok);
    EXPECT_EQ(repo.message, "已有下载在进行，先等它完成或取消");
    EXPECT_EQ(download_status(run.downloads).at("filename"), "big.gguf");

    cancel_download(run.downloads);
    EXPECT_TRUE(test::wait_group_gone(group));
}

TEST(ListRepoFiles, ListsTheMirrorsRepositoryLargestFirstWithoutHiddenFiles) {
    MirrorRun run(kCurl, kRate);
    run.add("README.md", 60, 1);
    run.add("Q4/part-1.gguf", 2 << 20, 2);  // listed by the mirror with "lfs"."size" only
    run.add(".gitattributes", 10, 3);
    run.add("sub/.hidden", 5, 4);
    const std::string base = "https://" + run.mirror().host() + "/owner/name/resolve/main/";
    EXPECT_EQ(dump_json(list_repo_files(" https://huggingface.co/owner/name/tree/main ")),
              R"({"count":3,"files":[{"name":"Q4/part-1.gguf","size":2097152,"url":")" + base +
                  R"(Q4/part-1.gguf"},{"name":"README.md","size":60,"url":")" + base +
                  R"(README.md"},{"name":"sub/.hidden","size":5,"url":")" + base +
                  R"(sub/.hidden"}],"ok":true,"repo":"owner/name"})");
    EXPECT_EQ(dump_json(list_repo_files("owner/missing")),
              R"({"error":"仓库 owner/missing 不存在或无权访问（Repository not found）","ok":false})");
}

std::uint64_t peak_resident_kib(pid_t pid) {
    const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

// The listing needs no login, so anyone could make the panel hold a mirror's answer whole.
TEST(ListRepoFiles, AnswerPastTheOutputCapIsNotJsonAndNeverHeldWhole) {
    TempDir root, work;
    LocalMirror mirror(root.path(), 0);
    auto panel = test::start_panel(work.str(), {{"QVK_MIRROR_HOST", mirror.host()}, {"CURL_CA_BUNDLE", mirror.ca_file()}});
    auto reply = test::post(panel.port, "/api/download/repo/list", R"({"repo":"oversized/256"})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error":"仓库不存在或返回不是 JSON","ok":false})");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory hides the panel's";
#endif
    EXPECT_LT(peak_resident_kib(panel.process->pid()), 64u << 10);
}

}  // namespace
}  // namespace qvk
