// Real downloads by aria2c and by curl from the local HTTPS mirror: progress, completion,
// failures, cancel and resume.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "download_support.h"
#include "panel/download.h"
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
// aria2c keeps up to 16 MiB in its cache before writing, so only a larger file shows how its
// segments land on disk.
constexpr std::size_t kAria2cFileSize = 32 << 20;
constexpr std::uint64_t kAria2cRate = 64'000'000;
constexpr std::size_t kCurlFileSize = 6 << 20;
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
    std::string on_disk(const std::string& name) const { return test::read_file(work_ / "models" / name); }
    LocalMirror& mirror() { return *mirror_; }
    const Engine& engine() const { return engine_; }
    Shared<DownloadState> downloads = Shared<DownloadState>::make();

    std::vector<SelectedFile> listed_files() {
        Json listing = list_repo_files(kRepo);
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

void single_file_to_done(Engine engine, std::size_t file_size, std::uint64_t rate) {
    MirrorRun run(engine, rate);
    const std::string bytes = run.add("Q4/model-Q4_K_M.gguf", file_size, 1);
    const std::string url = run.mirror().file_url(kRepo, "Q4/model-Q4_K_M.gguf") + "?download=true";
    DownloadOutcome outcome = start_download(run.downloads, url, run.downloads_dir());
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.message, std::string("已启动（引擎 ") + engine.name + "），保存到 " + run.downloads_dir() +
                                   "/model-Q4_K_M.gguf");

    std::vector<Json> seen;
    bool saw_partial = false;
    for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
        Json status = download_status(run.downloads);
        // Read after the status, so it bounds what the file could hold when the status was made.
        std::uint64_t sent = run.mirror().sent(kRepo, "Q4/model-Q4_K_M.gguf");
        seen.push_back(status);
        EXPECT_EQ(status.at("total"), file_size);
        EXPECT_LE(status.at("size").get<std::uint64_t>(), sent + kBlockSlack) << status.dump();
        double pct = status.at("pct").get<double>();
        EXPECT_LE(pct, 100.0 * static_cast<double>(sent + kBlockSlack) / file_size + 0.05) << status.dump();
        if (status.at("state") != "running") break;
        std::uint64_t size = status.at("size");
        saw_partial = saw_partial || (size > 0 && size < file_size);
        std::this_thread::sleep_for(150ms);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(saw_partial);
    EXPECT_EQ(seen.front().at("state"), "running");
    EXPECT_EQ(seen.front().at("engine"), engine.name);
    EXPECT_EQ(seen.front().at("filename"), "model-Q4_K_M.gguf");
    expect_finished_done(seen.back(), file_size);
    EXPECT_EQ(test::sha256_hex(run.on_disk("model-Q4_K_M.gguf")), test::sha256_hex(bytes));
    EXPECT_FALSE(run.downloads.lock()->child);
}

TEST(SingleFileDownload, Aria2cRunsToDoneWithProgressNeverAheadOfTheBytesSent) {
    single_file_to_done(kAria2c, kAria2cFileSize, kAria2cRate);
}

TEST(SingleFileDownload, CurlWithoutAria2cRunsToDoneWithProgressNeverAheadOfTheBytesSent) {
    single_file_to_done(kCurl, kCurlFileSize, kRate);
}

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

void repository_to_done(Engine engine) {
    MirrorRun run(engine, kRate * 2);
    // Brackets would make curl expand the URL into other transfers without -g.
    const std::map<std::string, std::string> files = {
        {"Q4/part-1.gguf", run.add("Q4/part-1.gguf", 2 << 20, 1)},
        {"Q4/part-2.gguf", run.add("Q4/part-2.gguf", 1 << 20, 2)},
        {"Q8/part-[1-2].gguf", run.add("Q8/part-[1-2].gguf", 3 << 20, 3)},
    };
    run.add(".gitattributes", 20, 4);
    std::vector<SelectedFile> selected = run.listed_files();
    ASSERT_EQ(selected.size(), 3u);
    DownloadOutcome outcome = start_repo_download(run.downloads, kRepo, selected, run.downloads_dir());
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.message, std::string("开始下载：3（引擎 ") + engine.name + "）");

    std::vector<Json> seen = test::poll_until_finished(run.downloads);
    EXPECT_EQ(seen.front().at("filename"), "3 个文件（owner/name）");
    EXPECT_EQ(seen.front().at("path"), run.downloads_dir());
    expect_finished_done(seen.back(), 6u << 20);
    for (const auto& [name, bytes] : files) EXPECT_EQ(test::sha256_hex(run.on_disk(name)), test::sha256_hex(bytes)) << name;
}

TEST(RepositoryDownload, ThreeFilesInTwoFoldersByAria2c) { repository_to_done(kAria2c); }

TEST(RepositoryDownload, ThreeFilesInTwoFoldersByTheCurlScript) { repository_to_done(kCurl); }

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

}  // namespace
}  // namespace qvk
