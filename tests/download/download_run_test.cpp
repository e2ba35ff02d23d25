// Real downloads by aria2c and by curl from the local HTTPS mirror: progress, completion,
// failures, cancel and resume.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include <openssl/evp.h>
#include <sys/mount.h>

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

// With kSteadySize of 9 << 20 = 9,437,184 bytes, kSteadyRate of 1,000,000 B/s gives about 9.4 s,
// the transfer of over 8 s asked for above.
constexpr std::uint64_t kRate = 12'000'000;     // bytes/s the mirror sends
constexpr std::uint64_t kSlowRate = 2'000'000;  // for cancel: the job outlives the test's steps
constexpr std::uint64_t kResumeRate = 6'000'000;  // slow enough to cancel a job part of the way
// A transfer of over 8 s, long enough to show an engine that holds back what it received.
constexpr std::uint64_t kSteadyRate = 1'000'000;
constexpr std::size_t kSteadySize = 9 << 20;
// The first sample with a nonzero size must come within this time of the start call, engine
// start-up included.
constexpr auto kFirstBytesWithin = 3s;
// 2 << 20 = 2,097,152 bytes: how far the reported size may trail what the mirror had sent before
// the status call.
constexpr std::uint64_t kMostBehind = 2 << 20;
// Allocated bytes may run ahead of received ones by a block at the end of each of aria2c's
// 16 segments.
constexpr std::uint64_t kBlockSlack = 16 * 4096;
// Folder under the mirror's root that holds the files, and the repository typed into the listing
// and start calls.
constexpr const char* kRepo = "owner/name";

// aria2c picks the setup: aria2c gets the test CA installed as the system trust, while curl gets a
// PATH that holds only curl and sh, so no aria2c can be found.
struct Engine {
    const char* name;
    bool aria2c;
};
constexpr Engine kAria2c{"aria2c", true};
constexpr Engine kCurl{"curl", false};

// A mirror, a download folder and the environment that points the engines at the mirror.
class MirrorRun {
public:
    // The mirror is made first because the variables need its host and CA file. env_ is set last,
    // so the environment is in place before any engine is launched from it.
    MirrorRun(Engine engine, std::uint64_t rate) : engine_(engine) {
        mirror_.emplace(root_.path(), rate);
        std::map<std::string, std::optional<std::string>> vars = {{"QVK_MIRROR_HOST", mirror_->host()},
                                                                   {"CURL_CA_BUNDLE", mirror_->ca_file()}};
        if (engine.aria2c) {
            std::string why;
            trusted_ = test::trust_bundle_as_system(mirror_->bundle_file(), why);
            // A failed trust setup is recorded but the run goes on, so the test's later checks
            // still report what happened.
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

    // Returns the generated bytes, which tests keep to compare with what lands on disk.
    std::string add(const std::string& name, std::size_t size, std::uint32_t seed) {
        return test::add_repo_file(root_.path(), kRepo, name, size, seed);
    }
    // Creates parent folders so names with slashes work, and returns the exact bytes for later
    // comparison.
    std::string put(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories((root_.path() / kRepo / name).parent_path());
        test::write_file(root_.path() / kRepo / name, bytes);
        return bytes;
    }
    // Downloads go under work_, not root_, so they never mix with the mirror's own files.
    std::string downloads_dir() const { return (work_ / "models").string(); }
    const std::filesystem::path& work_dir() const { return work_.path(); }
    std::string on_disk(const std::string& name) const { return test::read_file(work_ / "models" / name); }
    LocalMirror& mirror() { return *mirror_; }
    const Engine& engine() const { return engine_; }
    // The one job slot that every start, status and cancel call in a test shares. It is declared
    // first, so it is destroyed last.
    Shared<DownloadState> downloads = Shared<DownloadState>::make();

    // Runs the real listing against the mirror, so tests start from the same names and sizes the
    // panel itself would offer.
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

// value("error", "?") makes a missing error member fail instead of passing as empty. pct is
// compared in its dumped form, so exactly "100.0" is required.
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
    // The mirror is read on both sides of the status call, so the real byte count at the moment of
    // the status lies between sent_before and sent_after.
    Json status;
    std::uint64_t sent_before = 0;
    std::uint64_t sent_after = 0;
    std::chrono::steady_clock::duration since_start{};
};

// Polls every 150 ms until the state leaves "running" or 90 s have passed since started. The
// sample that ended the loop is kept, so back() holds the final status.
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

// Bytes the status reports as received so far.
std::uint64_t size_of(const Sample& sample) { return sample.status.at("size"); }

// Each sample must satisfy sent_before - 2 MiB <= size <= sent_after + kBlockSlack. For example,
// with sent_after of 3,000,000 and a total of 9,437,184, pct may be at most 100 * 3,065,536 /
// 9,437,184 + 0.05, about 32.53. The 0.05 covers rounding of the reported percentage.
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
        // At least one sample must show a partial size, so a job seen only at 0 and at the total
        // fails.
        saw_partial = saw_partial || (size > 0 && size < total);
    }
    EXPECT_TRUE(saw_partial);
}

// started is taken before the start call, so the first-bytes limit covers engine start-up too. The
// expected saved name drops both the "?download=true" query and the Q4/ folder.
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
    // A finished job leaves no child process in the shared state.
    EXPECT_FALSE(run.downloads.lock()->child);
}

TEST(SingleFileDownload, Aria2cRunsToDoneWithProgressFollowingTheBytesSent) { single_file_to_done(kAria2c); }

TEST(SingleFileDownload, CurlWithoutAria2cRunsToDoneWithProgressFollowingTheBytesSent) { single_file_to_done(kCurl); }

// The file exists only so that the repository exists and just one file is missing.
TEST(SingleFileDownload, MissingFileUnderCurlEndsInErrorWithExitCode22) {
    MirrorRun run(kCurl, kRate);
    run.add("present.gguf", 10, 1);
    DownloadOutcome outcome =
        start_download(run.downloads, run.mirror().file_url(kRepo, "missing.gguf"), run.downloads_dir());
    ASSERT_TRUE(outcome.ok) << outcome.message;
    Json last = test::poll_until_finished(run.downloads).back();
    EXPECT_EQ(last.value("state", ""), "error");
    // The mirror answers the missing file with an HTTP error, which curl reports as exit code 22,
    // and the panel puts that code into the error text.
    EXPECT_EQ(last.value("error", ""), "下载引擎退出码 22");
    EXPECT_EQ(last.at("speed"), 0u);
    EXPECT_EQ(last.at("engine"), "curl");
}

// Typed as the hub's page of the repository, as it is copied from a browser.
void repository_to_done(Engine engine) {
    // 4 + 2 + 3 MiB add up to 9 MiB, which is kSteadySize, so the same progress checks apply to
    // the whole job.
    MirrorRun run(engine, kSteadyRate);
    // Brackets would make curl expand the URL into other transfers without -g.
    const std::map<std::string, std::string> files = {
        {"Q4/part-1.gguf", run.add("Q4/part-1.gguf", 4 << 20, 1)},
        {"Q4/part-2.gguf", run.add("Q4/part-2.gguf", 2 << 20, 2)},
        {"Q8/part-[1-2].gguf", run.add("Q8/part-[1-2].gguf", 3 << 20, 3)},
    };
    // A hidden file, which the listing leaves out, so only three names are selected.
    run.add(".gitattributes", 20, 4);
    const std::string typed = "https://huggingface.co/owner/name/tree/main";
    std::vector<SelectedFile> selected = run.listed_files(typed);
    ASSERT_EQ(selected.size(), 3u);
    const auto started = std::chrono::steady_clock::now();
    DownloadOutcome outcome = start_repo_download(run.downloads, typed, selected, run.downloads_dir());
    ASSERT_TRUE(outcome.ok) << outcome.message;
    // The count in the message is the number of files actually started.
    EXPECT_EQ(outcome.message, std::string("开始下载：3（引擎 ") + engine.name + "）");

    std::vector<Sample> samples = follow_to_end(run, started);
    expect_progress_follows_the_mirror(samples, kSteadySize);
    EXPECT_EQ(samples.front().status.at("filename"), "3 个文件（owner/name）");
    // A repository job reports the download folder as its path, not a single file.
    EXPECT_EQ(samples.front().status.at("path"), run.downloads_dir());
    expect_finished_done(samples.back().status, kSteadySize);
    for (const auto& [name, bytes] : files) EXPECT_EQ(test::sha256_hex(run.on_disk(name)), test::sha256_hex(bytes)) << name;
}

TEST(RepositoryDownload, ThreeFilesInTwoFoldersByAria2c) { repository_to_done(kAria2c); }

TEST(RepositoryDownload, ThreeFilesInTwoFoldersByTheCurlScript) { repository_to_done(kCurl); }

// aria2c trims the blank of " ../users.json" and would replace users.json beside the folder.
TEST(RepositoryDownload, HostileNameInTheListingWritesNothingOutsideTheDownloadFolder) {
    // The listing still offers both names, but the start message counts only 1, so the hostile
    // name is dropped before any engine sees it.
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
    // Neither the file next to the download folder nor a " .." folder inside it may appear.
    EXPECT_FALSE(std::filesystem::exists(run.work_dir() / "users.json"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(run.downloads_dir()) / " .."));
}

// A one-file torrent (one piece) whose tracker is announce, bencoded.
std::string torrent_of(const std::string& announce, const std::string& name, const std::string& content) {
    // The piece length equals the content size, so one SHA-1 piece covers the whole file. text()
    // builds bencode's length-prefixed strings, and the dictionary keys are written in sorted
    // order, as bencode requires.
    unsigned char piece[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), piece, &length, EVP_sha1(), nullptr);
    auto text = [](const std::string& bytes) { return std::to_string(bytes.size()) + ":" + bytes; };
    const std::string size = std::to_string(content.size());
    return "d8:announce" + text(announce) + "4:infod6:lengthi" + size + "e4:name" + text(name) + "12:piece lengthi" +
           size + "e6:pieces" + text(std::string(reinterpret_cast<const char*>(piece), length)) + "ee";
}

// aria2c follows both by default: it would fetch what the metalink names (here an address like
// the panel's own), announce to the tracker, listen for peers and seed without end.
TEST(RepositoryDownload, MetalinkAndTorrentAreSavedAsTheyAreAndNothingTheyNameIsReached) {
    // Each trap is a local listener that records any connection, showing whether anything named in
    // the files was contacted.
    MirrorRun run(kAria2c, kRate);
    const test::LoopbackTrap named_by_metalink;
    const test::LoopbackTrap tracker;
    const std::string loopback = "http://127.0.0.1:" + std::to_string(named_by_metalink.port());
    const std::string metalink = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n"
                                 "  <file name=\"stolen.json\"><url>" + loopback + "/api/state</url></file>\n"
                                 "  <file name=\"extra/other.bin\"><url>" + loopback + "/other.bin</url></file>\n"
                                 "</metalink>\n";
    const std::string announce = "http://127.0.0.1:" + std::to_string(tracker.port()) + "/announce";
    const std::map<std::string, std::string> files = {
        {"list.meta4", run.put("list.meta4", metalink)},
        {"model.torrent", run.put("model.torrent", torrent_of(announce, "extra.bin", std::string(16384, 'x')))},
        {"Q4/ok.gguf", run.add("Q4/ok.gguf", 1 << 20, 1)},
    };
    // The finished size must equal the sum of all three files, so the metalink and torrent count
    // as plain files.
    std::uint64_t total = 0;
    for (const auto& [name, bytes] : files) total += bytes.size();
    std::vector<SelectedFile> selected = run.listed_files();
    ASSERT_EQ(selected.size(), 3u);
    ASSERT_TRUE(start_repo_download(run.downloads, kRepo, selected, run.downloads_dir()).ok);
    // The engine's process is inspected directly for ports while the job runs.
    const pid_t engine = test::engine_pid(run.downloads);

    // Until the job ends, or the first sign of aria2c following one of them.
    std::vector<std::string> ports;
    Json last;
    // Polls every 50 ms so that a port opened briefly, or a first connection, is caught before the
    // job ends.
    for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
        ports = test::open_ports(engine);
        last = download_status(run.downloads);
        if (last.at("state") != "running" || !ports.empty() || named_by_metalink.reached() || tracker.reached()) break;
        std::this_thread::sleep_for(50ms);
    }
    // An empty list means no port was seen open by the engine at the last check.
    EXPECT_EQ(ports, std::vector<std::string>{});
    EXPECT_FALSE(named_by_metalink.reached());
    EXPECT_FALSE(tracker.reached());
    expect_finished_done(last, total);
    for (const auto& [name, bytes] : files) EXPECT_EQ(test::sha256_hex(run.on_disk(name)), test::sha256_hex(bytes)) << name;
    // Names the metalink and the torrent would produce if aria2c acted on them.
    for (const char* unchosen : {"stolen.json", "extra/other.bin", "extra.bin"}) {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(run.downloads_dir()) / unchosen)) << unchosen;
    }
}

// The curl script resumes into a file of that name while sh reads it: sh would run the mirror's
// bytes. Whatever offset curl resumes at, sh then reads whole lines of these.
TEST(RepositoryDownload, AFileNamedLikeTheScriptIsLeftOutAndNothingFromTheMirrorRuns) {
    // The hostile file is at least 64 KiB long, and each of its lines would create the marker. Its
    // declared size matches, so only its name can be the reason it is dropped, as the count of 1
    // shows.
    MirrorRun run(kCurl, kRate);
    const auto marker = run.work_dir() / "ran";
    std::string hostile;
    while (hostile.size() < (64u << 10)) hostile += "echo ran > '" + marker.string() + "'\n";
    run.put(".qvk-download.sh", hostile);
    const std::string good = run.add("ok.gguf", 1000, 1);
    DownloadOutcome outcome = start_repo_download(
        run.downloads, kRepo, {{".qvk-download.sh", hostile.size()}, {"ok.gguf", good.size()}}, run.downloads_dir());
    EXPECT_EQ(outcome.message, "开始下载：1（引擎 curl）");
    expect_finished_done(test::poll_until_finished(run.downloads).back(), good.size());
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(run.on_disk("ok.gguf"), good);
}

// A repository holding users.json, token.txt and the initial-password note would otherwise
// bring its own accounts and token. The panel's working directory is its data directory.
TEST(RepositoryDownload, PanelFilesOfTheDataDirectoryAreNeverReplaced) {
    // The panel runs with data as its working directory, and a PATH that holds only curl and sh.
    const char* const panel_files[] = {"users.json", "token.txt", "初始口令.txt"};
    TempDir root, data, bin;
    LocalMirror mirror(root.path(), kRate);
    Json files = Json::array();
    for (const char* name : panel_files) {
        test::add_repo_file(root.path(), kRepo, name, 100, 7);
        files.push_back({{"name", name}, {"size", 100}});
    }
    const std::string good = test::add_repo_file(root.path(), kRepo, "ok.gguf", 1000, 8);
    files.push_back({{"name", "ok.gguf"}, {"size", 1000}});
    test::link_programs(bin.path(), {"curl", "sh"});
    test::write_file(data / "token.txt", "panel-token\n");
    auto panel = test::start_panel(data.str(), {{"QVK_NO_AUTH", "1"},
                                                {"QVK_MIRROR_HOST", mirror.host()},
                                                {"CURL_CA_BUNDLE", mirror.ca_file()},
                                                {"PATH", bin.str()}});
    std::map<std::string, std::string> before;
    for (const char* name : panel_files) before[name] = test::read_file(data / name);
    // users.json is expected to exist once the panel has started, so there is something to
    // protect.
    ASSERT_FALSE(before["users.json"].empty());

    // The first pass gives no folder and the second gives the data directory's absolute path, so
    // both roads to the data directory are tried. ok.gguf is removed each pass, so the second pass
    // downloads it again.
    for (const std::string& dir : {std::string(), data.str()}) {
        std::filesystem::remove(data / "ok.gguf");
        auto started = test::post(panel.port, "/api/download/repo/start",
                                  dump_json(Json{{"repo", kRepo}, {"files", files}, {"dir", dir}}));
        EXPECT_EQ(started.body, R"({"message":"开始下载：1（引擎 curl）","ok":true})") << dir;
        Json status;
        for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
            status = Json::parse(test::get(panel.port, "/api/download/status").body);
            if (status.value("state", "") != "running") break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(status.value("state", ""), "done") << dir << ": " << status.dump();
        EXPECT_EQ(test::read_file(data / "ok.gguf"), good) << dir;
        for (const char* name : panel_files) {
            // The refusal names the path as typed: the bare name when no folder was given.
            const std::string path = dir.empty() ? std::string(name) : dir + "/" + name;
            auto single = test::post(panel.port, "/api/download/start",
                                     dump_json(Json{{"url", mirror.file_url(kRepo, name)}, {"dir", dir}}));
            EXPECT_EQ(single.status, 400) << path;
            EXPECT_EQ(single.body, dump_json(Json{{"message", "不能覆盖面板自己的文件：" + path}, {"ok", false}}));
        }
        // Every panel file must still hold exactly what it held before either pass.
        for (const char* name : panel_files) EXPECT_EQ(test::read_file(data / name), before[name]) << dir << " " << name;
    }
}

// The data directory's folder reached by another road; both go with the test.
class BindMount {
public:
    // The target folder is created first because a bind mount needs an existing target. On failure
    // mounted_ stays false and errno is left for the caller's message.
    BindMount(const std::filesystem::path& from, const std::filesystem::path& to) : to_(to) {
        std::filesystem::create_directories(to);
        mounted_ = ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        // MNT_DETACH detaches at once even if something still uses the mount, so the temporary
        // folder can be removed.
        if (mounted_) ::umount2(to_.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::filesystem::path to_;
    bool mounted_ = false;
};

struct RoadCase {
    const char* name;
    Engine engine;
};

// Prints only the case name when googletest reports a parameter.
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

std::string road_case_name(const ::testing::TestParamInfo<RoadCase>& info) { return info.param.name; }

const auto kRoadCases = ::testing::Values(RoadCase{"aria2c", kAria2c}, RoadCase{"curl", kCurl});

// The accounts that must survive byte for byte.
constexpr const char* kAccounts = R"([{"name":"admin","pass_hash":"the panel's"}])";

// Both starts aim at users.json by a road that its path text does not show: the single file
// is refused, the repository leaves it out and brings the rest.
void users_json_stays_by_that_road(MirrorRun& run, const std::filesystem::path& data, const std::string& folder,
                                   const std::string& name) {
    // Marks this folder as the data directory in the shared state, so the guard knows which files
    // are the panel's own.
    run.downloads.lock()->data_dir = data.string();
    run.put(name, R"([{"name":"admin","pass_hash":"the repository's"}])");
    const std::string good = run.add("ok.gguf", 1000, 1);
    DownloadOutcome single = start_download(run.downloads, run.mirror().file_url(kRepo, name), folder);
    EXPECT_EQ(single.message, "不能覆盖面板自己的文件：" + folder + "/" + name);
    // Only if the refused start ran anyway is its job waited out, so the repository start is not
    // refused as busy.
    if (single.ok) test::poll_until_finished(run.downloads);
    DownloadOutcome repo = start_repo_download(run.downloads, kRepo, {{name, 44}, {"ok.gguf", good.size()}}, folder);
    EXPECT_EQ(repo.message, std::string("开始下载：1（引擎 ") + run.engine().name + "）");
    expect_finished_done(test::poll_until_finished(run.downloads).back(), good.size());
    EXPECT_EQ(test::read_file(data / "users.json"), kAccounts);
    EXPECT_EQ(test::read_file(std::filesystem::path(folder) / "ok.gguf"), good);
}

class BindMountedDataDirectory : public ::testing::TestWithParam<RoadCase> {};

TEST_P(BindMountedDataDirectory, IsTheDataDirectoryForBothStarts) {
    // A bind mount needs root and a mount namespace of its own, so the test is skipped unless the
    // runner says one is available.
    if (std::getenv("QVK_OWN_MOUNTS") == nullptr) GTEST_SKIP() << "no mount namespace of its own (needs root)";
    MirrorRun run(GetParam().engine, kRate);
    const auto data = run.work_dir() / "data";
    std::filesystem::create_directories(data);
    test::write_file(data / "users.json", kAccounts);
    const BindMount alias(data, run.work_dir() / "alias");
    ASSERT_TRUE(alias.mounted()) << std::strerror(errno);
    users_json_stays_by_that_road(run, data, (run.work_dir() / "alias").string(), "users.json");
}

INSTANTIATE_TEST_SUITE_P(Engines, BindMountedDataDirectory, kRoadCases, road_case_name);

class HardLinkToUsersJson : public ::testing::TestWithParam<RoadCase> {};

TEST_P(HardLinkToUsersJson, InTheDownloadFolderIsUsersJsonForBothStarts) {
    MirrorRun run(GetParam().engine, kRate);
    const auto data = run.work_dir() / "data";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(run.downloads_dir());
    test::write_file(data / "users.json", kAccounts);
    // x.gguf and users.json are now the same file, so writing x.gguf would change users.json.
    std::filesystem::create_hard_link(data / "users.json", std::filesystem::path(run.downloads_dir()) / "x.gguf");
    users_json_stays_by_that_road(run, data, run.downloads_dir(), "x.gguf");
}

INSTANTIATE_TEST_SUITE_P(Engines, HardLinkToUsersJson, kRoadCases, road_case_name);

class LinkAtTheTarget : public ::testing::TestWithParam<RoadCase> {};

// Anyone who may write the download folder could otherwise turn a repository's public
// config.json into the panel's token.
TEST_P(LinkAtTheTarget, DanglingLinkToTokenTxtIsNeverWrittenThrough) {
    MirrorRun run(GetParam().engine, kRate);
    const auto data = run.work_dir() / "data";
    const std::filesystem::path models = run.downloads_dir();
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(models);
    // The link's target does not exist yet, so writing through it would create token.txt in the
    // data directory.
    std::filesystem::create_symlink(data / "token.txt", models / "config.json");
    run.downloads.lock()->data_dir = data.string();
    run.put("config.json", "{\"model_type\":\"qwen3\"}\n");
    const std::string good = run.add("ok.gguf", 1000, 1);

    DownloadOutcome single = start_download(run.downloads, run.mirror().file_url(kRepo, "config.json"), models);
    EXPECT_EQ(single.message, "下载目标是链接，不能写入：" + (models / "config.json").string());
    if (single.ok) test::poll_until_finished(run.downloads);
    // 23 is the exact length of the mirror's config.json, so the entry is dropped because of the
    // link, not because of its size.
    DownloadOutcome repo = start_repo_download(run.downloads, kRepo, {{"config.json", 23}, {"ok.gguf", 1000}}, models);
    EXPECT_EQ(repo.message, std::string("开始下载：1（引擎 ") + run.engine().name + "）");
    expect_finished_done(test::poll_until_finished(run.downloads).back(), good.size());
    // The token file must still not exist, and the link must still be a link, not replaced by a
    // file.
    EXPECT_FALSE(std::filesystem::exists(data / "token.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(models / "config.json"));
    EXPECT_EQ(run.on_disk("ok.gguf"), good);
}

INSTANTIATE_TEST_SUITE_P(Engines, LinkAtTheTarget, kRoadCases, road_case_name);

// The mirror holds 3 bytes against a declared 4. curl exits 0, so only the size check after the
// transfer can make the job an error.
TEST(RepositoryDownload, ExitZeroWithAFileOfAnotherSizeThanDeclaredEndsInError) {
    MirrorRun run(kCurl, kRate);
    run.add("README.md", 3, 1);
    DownloadOutcome outcome = start_repo_download(run.downloads, kRepo, {{"README.md", 4}}, run.downloads_dir());
    ASSERT_TRUE(outcome.ok) << outcome.message;
    Json last = test::poll_until_finished(run.downloads).back();
    EXPECT_EQ(last.value("state", ""), "error");
    // The error gives the size on disk first and the declared size second, and the status names
    // the file that failed.
    EXPECT_EQ(last.value("error", ""), "文件大小不符：README.md（3 B / 4 B）");
    EXPECT_EQ(last.at("filename"), "README.md");
}

// At 2 MB/s the 8 MiB file takes about 4.2 s, so the cancel lands while data is still flowing.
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
    // The whole process group, the sh and its curl, must be gone, not just the process the panel
    // started.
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

// Without the script's sh, the job ends in "error", and its curl must not write on.
TEST(RepositoryDownload, KilledScriptShellTakesItsCurlWithItAndTheJobEndsInError) {
    // At 2 MB/s the 16 MiB file takes about 8.4 s, so the kill lands well before the end.
    MirrorRun run(kCurl, kSlowRate);
    constexpr std::uint64_t kSize = 16 << 20;
    run.add("Q4/part-1.gguf", kSize, 1);
    ASSERT_TRUE(start_repo_download(run.downloads, kRepo, {{"Q4/part-1.gguf", kSize}}, run.downloads_dir()).ok);
    const pid_t group = test::engine_pid(run.downloads);
    ASSERT_GT(group, 0);
    ASSERT_TRUE(test::poll_status(run.downloads, [](const Json& s) { return s.at("size").get<std::uint64_t>() > 0; }));
    ASSERT_EQ(::kill(group, SIGKILL), 0);  // the sh alone, as an outside kill would

    Json last = test::poll_until_finished(run.downloads).back();
    EXPECT_EQ(last.at("state"), "error");
    // A shell killed by SIGKILL is reported as 128 + 9 = 137.
    EXPECT_EQ(last.at("error"), "下载引擎退出码 137");
    EXPECT_TRUE(test::wait_group_gone(group)) << "still running: " << test::live_group_members(group).size();
    // Nothing of the group writes any more, and it was ended before the file was whole.
    EXPECT_LT(download_status(run.downloads).at("size").get<std::uint64_t>(), kSize);
}

// The cancel comes after at least 2 MiB of 8 MiB. The second start with the same selection must
// still end with every file matching the mirror byte for byte.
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

// After the first start both kinds of start are refused. The status filename staying "big.gguf"
// shows the running job was not replaced.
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

    // Cancels and waits, so no engine outlives the test.
    cancel_download(run.downloads);
    EXPECT_TRUE(test::wait_group_gone(group));
}

// Entries come largest first, and the size is taken from "lfs"."size" when only that is given.
// Spaces around the typed text are trimmed. .gitattributes is left out while sub/.hidden is kept,
// so only names whose full path starts with a dot are left out.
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

// VmHWM is the peak resident size in kB. It reads 0 when the line is missing, and stoull skips the
// spaces after the label.
std::uint64_t peak_resident_kib(pid_t pid) {
    const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

// The listing needs no login, so anyone could make the panel hold a mirror's answer whole.
TEST(ListRepoFiles, AnswerPastTheOutputCapIsNotJsonAndNeverHeldWhole) {
    // The panel is given the mirror host and CA file but no login setting.
    TempDir root, work;
    LocalMirror mirror(root.path(), 0);
    auto panel = test::start_panel(work.str(), {{"QVK_MIRROR_HOST", mirror.host()}, {"CURL_CA_BUNDLE", mirror.ca_file()}});
    auto reply = test::post(panel.port, "/api/download/repo/list", R"({"repo":"oversized/256"})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error":"仓库不存在或返回不是 JSON","ok":false})");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The skip comes after the reply checks, so those still run under sanitizers.
    GTEST_SKIP() << "a sanitizer's own memory hides the panel's";
#endif
    // 64 << 10 KiB is 64 MiB: the most resident memory the panel may ever have reached.
    EXPECT_LT(peak_resident_kib(panel.process->pid()), 64u << 10);
}

}  // namespace
}  // namespace qvk
