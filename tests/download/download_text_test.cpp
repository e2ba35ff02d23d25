// Pure pieces of the download manager: names, sizes, times, header and listing parses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "download_support.h"
#include "panel/download.h"
#include "panel/download_internal.h"
#include "panel/download_text.h"
#include "platform/socket.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

using test::ScopedEnv;

struct TextCase {
    std::string input;
    std::string expected;
};

// The mirror host is unset, so only the fixed prefixes are stripped. Blanks at the edges go,
// whether ASCII, ideographic U+3000 or no-break U+00A0, and so do slashes at the edges. Empty
// components collapse, and everything past owner/name is dropped. A text without a slash keeps
// just the owner, and blank input gives an empty string.
TEST(NormaliseRepo, GivesOwnerAndNameFromEveryAcceptedForm) {
    ScopedEnv env("QVK_MIRROR_HOST", std::nullopt);
    const TextCase cases[] = {
        {"Qwen/Qwen3-8B-GGUF", "Qwen/Qwen3-8B-GGUF"},
        {" /Qwen/Qwen3-8B-GGUF/ ", "Qwen/Qwen3-8B-GGUF"},
        {"\u3000Qwen/Qwen3-8B-GGUF\u00a0", "Qwen/Qwen3-8B-GGUF"},
        {"https://huggingface.co/owner/name/tree/main", "owner/name"},
        {"https://www.huggingface.co/owner/name/tree/main", "owner/name"},
        {"https://hf.co/owner/name/tree/main", "owner/name"},
        {"http://huggingface.co/owner/name/tree/main", "owner/name"},
        {"https://hf-mirror.com/owner/name/resolve/main/sub/file.gguf", "owner/name"},
        {"owner/name/extra/parts", "owner/name"},
        {"owner//name", "owner/name"},
        {"owner", "owner"},
        {"/owner/", "owner"},
        {"", ""},
        {"   ", ""},
        // Prefixes are case-sensitive: the scheme and host stay and become the name.
        {"HTTPS://huggingface.co/owner/name", "HTTPS:/huggingface.co"},
        // The first marker of the fixed order decides, not the earliest in the text.
        {"owner/raw/x", "owner"},
        {"a/blob/c/tree/d", "a/blob"},
        {"/tree/owner/name", ""},
    };
    // The input is streamed into each failure, so a broken row names itself.
    for (const auto& c : cases) EXPECT_EQ(normalise_repo(c.input), c.expected) << c.input;
}

TEST(NormaliseRepo, StripsTheMirrorHostReadFromTheEnvironmentAtEachUse) {
    ScopedEnv env("QVK_MIRROR_HOST", "127.0.0.1:9443");
    EXPECT_EQ(normalise_repo("https://127.0.0.1:9443/owner/name/resolve/main/a.gguf"), "owner/name");
    EXPECT_EQ(resolve_url("owner/name", "Q4/a b.gguf"), "https://127.0.0.1:9443/owner/name/resolve/main/Q4/a b.gguf");
    ::unsetenv("QVK_MIRROR_HOST");
    EXPECT_EQ(resolve_url("owner/name", "a.gguf"), "https://hf-mirror.com/owner/name/resolve/main/a.gguf");
}

// Query text after "?" is cut before the last part is taken, so "dir?x=/y/z.gguf" gives "dir",
// while a "#" and percent escapes stay as they are. A trailing slash, "." or "..", or a part
// holding a backslash, colon, wildcard, quote, angle bracket, pipe or TAB falls back to
// "model.gguf". A URL with no path gives its host.
TEST(FileNameFromUrl, TakesTheLastPathPartOrFallsBack) {
    const TextCase cases[] = {
        {"https://hf-mirror.com/o/n/resolve/main/model-Q4_K_M.gguf?download=true", "model-Q4_K_M.gguf"},
        {"https://example.com/models/", "model.gguf"},
        {"https://example.com", "example.com"},
        {"https://example.com/.", "model.gguf"},
        {"https://example.com/..", "model.gguf"},
        {"https://example.com/a\\b.gguf", "model.gguf"},
        {"https://example.com/a:b.gguf", "model.gguf"},
        {"https://example.com/a*b", "model.gguf"},
        {"https://example.com/a\"b", "model.gguf"},
        {"https://example.com/a<b", "model.gguf"},
        {"https://example.com/a|b", "model.gguf"},
        {"https://example.com/a\tb", "model.gguf"},
        {"https://example.com/a%5Cb.gguf", "a%5Cb.gguf"},
        {"https://example.com/x.gguf#part", "x.gguf#part"},
        {"https://example.com/dir?x=/y/z.gguf", "dir"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_name_from_url(c.input), c.expected) << c.input;
}

// Each name is a path under the download folder that also goes into a quoted aria2c input line;
// true means it can be used exactly as given.
TEST(SafeRelativeName, RefusesNamesThatLeaveTheFolderOrTheQuotes) {
    using namespace std::string_literals;
    // "z:x" and "C:evil.gguf" are refused while "1:x.gguf" passes, so only a letter before the
    // colon is taken as a drive. A single quote is refused like a double one.
    const std::pair<std::string, bool> cases[] = {
        {"model.gguf", true},       {"Q4/part-1.gguf", true},  {"sub/.hidden", true},
        {"Q4/ok.gguf", true},       {"a b/c d.gguf", true},    {"模型/权重.gguf", true},
        {"a..b/c", true},           {"./a.gguf", false},       {"a/./b", false},
        {"", false},
        // aria2c trims blanks around a name; a TAB adds a URI to the line, a NUL ends the list.
        {" ../x", false},           {"\t../x", false},         {"a\tb", false},
        {"a\0b"s, false},           {"Q4/ ../x", false},       {"x/.. ", false},
        {"..\\x", false},           {"\u3000../x", false},     {"Q4/part .gguf ", false},
        {" model.gguf", false},     {"a\x1f" "b", false},       {"a\x7f", false},
        {"../x.gguf", false},       {"Q4/../../x", false},     {"Q4\\..\\x", false},
        {"..", false},              {"/abs.gguf", false},      {"\\abs.gguf", false},
        {"C:evil.gguf", false},     {"z:x", false},            {"it's.gguf", false},
        {"a\"b.gguf", false},       {"a\nb.gguf", false},      {"a\rb.gguf", false},
        {"1:x.gguf", true},
        // An empty component names the folder before it.
        {"users.json/", false},     {"a//b", false},           {"Q4\\", false},
        // Windows reads these as devices, streams or wildcards; Linux takes them as they are.
        {"CON", true},              {"x/nul.gguf", true},      {"a.gguf:evil", true},
        {"a.gguf.", true},          {"x/...", true},           {"a*b.gguf", true},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(safe_relative_name(name), expected) << name;
}

// 1280 bytes is 1.25 KB, which rounds to the even "1.2", while 1536 is exactly 1.5 KB. The unit
// steps up only at 1024 of the one below, so 1048575 stays "1024.0 KB". TB is the largest unit:
// 2^64-1 bytes reads "16777216.0 TB".
TEST(HumanSize, OneDecimalWithTiesToEven) {
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"},
        {1099511627776, "1.0 TB"},
        {1125899906842624, "1024.0 TB"},
        {18446744073709551615ull, "16777216.0 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(human_size(bytes), text) << bytes;
}

// Zero seconds shows a dash. Under a minute only seconds are shown, and under an hour minutes and
// seconds. From 3600 on it shows hours and minutes with the seconds dropped: 7322 s is 2 h 2 min 2
// s and reads "2小时2分". Hours never roll into days, so 90060 gives 25 hours.
TEST(EtaText, SecondsMinutesAndHours) {
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "—"},       {1, "1秒"},          {42, "42秒"},       {59, "59秒"},       {60, "1分0秒"},
        {3599, "59分59秒"}, {3600, "1小时0分"}, {7322, "2小时2分"}, {90060, "25小时1分"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(eta_text(seconds), text) << seconds;
}

// The text is header output across redirects, and the last Content-Length line that parses wins.
// The 200 reply's 4920 beats the 302's 162, but a 200 without one leaves 162. The name matches in
// any case, with blanks around it and an optional plus sign. A value that is not a number, is
// negative, overflows 64 bits or holds two numbers is skipped, and nothing usable gives 0.
TEST(ContentLengthFromHeaders, TakesTheLastCleanValue) {
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"HTTP/1.1 302 Found\r\nContent-Length: 162\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4920\r\n\r\n", 4920},
        {"HTTP/1.1 302 Found\r\nContent-Length: 162\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 162},
        {"HTTP/2 200\r\ncontent-length: 77\r\n", 77},
        {"  CONTENT-LENGTH:   +12  \n", 12},
        {"Content-Length: 12\nContent-Length: abc\n", 12},
        {"Content-Length: 12\nContent-Length: -5\n", 12},
        {"Content-Length: 12\nContent-Length: 18446744073709551616\n", 12},
        {"Content-Length: 18446744073709551615", 18446744073709551615ull},
        {"Content-Length:\r\n", 0},
        {"Content-Length: 1 2\r\n", 0},
        {"X-Content-Length: 99\r\n", 0},
        {"HTTP/1.1 200 OK\r\n\r\n", 0},
        {"", 0},
    };
    for (const auto& [output, size] : cases) EXPECT_EQ(content_length_from_headers(output), size) << output;
}

// A 4 KiB block written at offset 8 MiB leaves a hole before it. The length is 8 MiB + 4096, but
// the expected count is the allocated space. The upper bound of 64 KiB leaves room for the file
// system's block size.
TEST(StoredBytesOrZero, SparseFileCountsItsAllocatedBytesNotItsLength) {
    test::TempDir dir;
    const std::string path = (dir / "segments.bin").string();
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    // One segment written far into the file, as a split download does.
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 8 << 20), 4096);
    ::fsync(fd);
    ::close(fd);
    EXPECT_EQ(std::filesystem::file_size(path), (8u << 20) + 4096);
    EXPECT_LE(stored_bytes_or_zero(path), 64u * 1024);
    EXPECT_GE(stored_bytes_or_zero(path), 4096u);
}

// A densely written file counts its length, 1536 bytes, and a path that does not exist counts 0
// instead of failing.
TEST(StoredBytesOrZero, DenseFileCountsItsLengthAndMissingCountsZero) {
    test::TempDir dir;
    test::write_file(dir / "a.bin", std::string(1536, 'a'));
    EXPECT_EQ(stored_bytes_or_zero((dir / "a.bin").string()), 1536u);
    EXPECT_EQ(stored_bytes_or_zero((dir / "missing.bin").string()), 0u);
}

// With files listed, each name is taken under job.path and the sizes on disk are summed: 100 + 20.
// The missing file adds 0, and its declared 5 is ignored. With no files, path names the single
// file itself.
TEST(JobBytesOnDisk, SumsTheFilesOfARepositoryJob) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "Q4");
    test::write_file(dir / "Q4" / "a.gguf", std::string(100, 'a'));
    test::write_file(dir / "b.gguf", std::string(20, 'b'));
    DownloadJob job;
    job.path = dir.str();
    job.files = {{"Q4/a.gguf", "", 100}, {"b.gguf", "", 20}, {"missing.gguf", "", 5}};
    EXPECT_EQ(job_bytes_on_disk(job), 120u);
    job.files.clear();
    job.path = (dir / "b.gguf").string();
    EXPECT_EQ(job_bytes_on_disk(job), 20u);
}

// An empty state answers only {"active":false}. For a job, the keys come out sorted. size is read
// from the file on disk (1536), not from the job, so pct = 1536/10240 = 15.0. The bytes left,
// 10240 - 1536 = 8704, at 1024 B/s take 8.5 s, answered as 8.
TEST(DownloadStatus, FinishedJobAnswersItsSixteenKeys) {
    test::TempDir dir;
    test::write_file(dir / "m.gguf", std::string(1536, 'm'));
    auto downloads = Shared<DownloadState>::make();
    EXPECT_EQ(dump_json(download_status(downloads)), R"({"active":false})");
    DownloadJob job;
    job.filename = "m.gguf";
    job.path = (dir / "m.gguf").string();
    job.state = JobState::Done;
    job.engine = "curl";
    job.total = 10240;
    job.started = 1700000000;
    job.speed = 1024;
    downloads.lock()->job = job;
    EXPECT_EQ(dump_json(download_status(downloads)),
              R"({"active":true,"engine":"curl","error":"","eta_h":"8秒","eta_s":8,"filename":"m.gguf","path":")" +
                  job.path +
                  R"(","pct":15.0,"size":1536,"size_h":"1.5 KB","speed":1024,"speed_h":"1.0 KB/s","started":1700000000,"state":"done","total":10240,"total_h":"10.0 KB"})");
    // With no declared total the percentage is 0.0, and with no speed the ETA is the dash, so
    // neither value divides by zero.
    downloads.lock()->job->total = 0;
    downloads.lock()->job->speed = 0;
    Json status = download_status(downloads);
    EXPECT_EQ(dump_json(status["pct"]), "0.0");
    EXPECT_EQ(status["eta_h"], "—");
    downloads.lock()->job->total = 1000;  // more on disk than declared
    // 1536 bytes on disk against 1000 declared would be 153.6%; the answer is capped at 100.0.
    EXPECT_EQ(dump_json(download_status(downloads)["pct"]), "100.0");
}

// A refresh made a second or more after the last sample turns the change in file size into a rate
// and blends it into speed. The expected numbers fit keeping 60% of the old speed plus 40% of the
// new rate: 1000*0.6 + 0*0.4 = 600, then 600*0.6 = 360.
TEST(RefreshDownload, ShrinkingOrStalledFileDecaysTheSpeedAndSamplesAtMostOncePerSecond) {
    test::TempDir dir;
    test::write_file(dir / "m.gguf", std::string(100, 'm'));
    auto downloads = Shared<DownloadState>::make();
    DownloadJob job;
    job.path = (dir / "m.gguf").string();
    job.state = JobState::Running;
    job.speed = 1000;
    job.last_bytes = 5000;
    downloads.lock()->job = job;
    // Moves the last sample two seconds back, so the next refresh is due without the test
    // sleeping.
    auto age_last_sample = [&] { downloads.lock()->job->last_sample = std::chrono::steady_clock::now() - std::chrono::seconds(2); };

    age_last_sample();
    refresh_download(downloads);  // shrank from 5000 to 100: a rate of 0, never negative
    EXPECT_EQ(downloads.lock()->job->speed, 600u);
    EXPECT_EQ(downloads.lock()->job->last_bytes, 100u);

    // The 900 bytes written here must not show up yet, because the last sample is too recent.
    test::write_file(dir / "m.gguf", std::string(900, 'm'));
    refresh_download(downloads);  // under a second since the last sample
    EXPECT_EQ(downloads.lock()->job->speed, 600u);
    EXPECT_EQ(downloads.lock()->job->last_bytes, 100u);

    test::write_file(dir / "m.gguf", std::string(100, 'm'));
    age_last_sample();
    refresh_download(downloads);  // stalled
    EXPECT_EQ(downloads.lock()->job->speed, 360u);
    // A stall only lowers the speed; the job stays Running.
    EXPECT_EQ(downloads.lock()->job->state, JobState::Running);
}

// Cancelling with no job, or with a job that has already finished, succeeds with the same message
// and leaves the state as it was.
TEST(CancelDownload, WithNothingRunningAnswersCanceledAndChangesNothing) {
    auto downloads = Shared<DownloadState>::make();
    DownloadOutcome outcome = cancel_download(downloads);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.message, "已取消");
    EXPECT_FALSE(downloads.lock()->job);
    DownloadJob done;
    done.state = JobState::Done;
    downloads.lock()->job = done;
    EXPECT_EQ(cancel_download(downloads).message, "已取消");
    EXPECT_EQ(downloads.lock()->job->state, JobState::Done);
}

struct ListingCase {
    std::string name;
    std::string reply;
    std::string expected;
};

// The mirror host is set so that every url is predictable. Files come largest first, with ties in
// reply order. A name starting with "." is dropped only at the top level. size falls back to
// lfs.size when it is not an unsigned integer, and to 0 after that. An error string from the
// mirror is quoted into the message. A reply that is not JSON, has no siblings member, or has no
// usable file each gets its own message.
TEST(RepoListingFromReply, FiltersSizesOrderAndErrors) {
    ScopedEnv env("QVK_MIRROR_HOST", "m.test");
    const std::string u = "https://m.test/o/n/resolve/main/";
    const ListingCase cases[] = {
        {"two files largest first",
         R"({"siblings":[{"rfilename":"README.md","size":60},{"rfilename":"Q4/part-1.gguf","size":900}]})",
         R"({"count":2,"files":[{"name":"Q4/part-1.gguf","size":900,"url":")" + u +
             R"(Q4/part-1.gguf"},{"name":"README.md","size":60,"url":")" + u + R"(README.md"}],"ok":true,"repo":"o/n"})"},
        {"hidden, nameless and numeric names skipped; hidden inside a folder kept",
         R"({"siblings":[{"rfilename":".gitattributes","size":5},{"size":9},{"rfilename":7},"x",{"rfilename":"sub/.hidden","size":3}]})",
         R"({"count":1,"files":[{"name":"sub/.hidden","size":3,"url":")" + u + R"(sub/.hidden"}],"ok":true,"repo":"o/n"})"},
        {"lfs size when size is no unsigned integer; none gives 0 and sorts last; ties keep order",
         R"({"siblings":[{"rfilename":"none"},{"rfilename":"frac","size":1.5,"lfs":{"size":40}},)"
         R"({"rfilename":"neg","size":-1,"lfs":{"size":-2}},{"rfilename":"lfs","lfs":{"size":40}},{"rfilename":"big","size":41}]})",
         R"({"count":5,"files":[{"name":"big","size":41,"url":")" + u + R"(big"},{"name":"frac","size":40,"url":")" + u +
             R"(frac"},{"name":"lfs","size":40,"url":")" + u + R"(lfs"},{"name":"none","size":0,"url":")" + u +
             R"(none"},{"name":"neg","size":0,"url":")" + u + R"(neg"}],"ok":true,"repo":"o/n"})"},
        {"empty name passes the hidden test", R"({"siblings":[{"rfilename":"","size":1}]})",
         R"({"count":1,"files":[{"name":"","size":1,"url":")" + u + R"("}],"ok":true,"repo":"o/n"})"},
        {"mirror error", R"({"error":"Repository not found"})",
         R"({"error":"仓库 o/n 不存在或无权访问（Repository not found）","ok":false})"},
        {"error of another type is ignored", R"({"error":5,"siblings":[]})",
         R"({"error":"仓库 o/n 确实没有任何文件","ok":false})"},
        {"only white space", "   ", R"({"error":"仓库不存在或返回不是 JSON","ok":false})"},
        {"html page", "<html>502</html>", R"({"error":"仓库不存在或返回不是 JSON","ok":false})"},
        {"array", "[1,2]", R"({"error":"仓库 o/n 返回的数据里没有文件列表","ok":false})"},
        {"no siblings", R"({"id":"o/n"})", R"({"error":"仓库 o/n 返回的数据里没有文件列表","ok":false})"},
        {"null siblings", R"({"siblings":null})", R"({"error":"仓库 o/n 确实没有任何文件","ok":false})"},
        {"empty siblings", R"( {"siblings":[]} )", R"({"error":"仓库 o/n 确实没有任何文件","ok":false})"},
        {"only hidden files", R"({"siblings":[{"rfilename":".a"},{"rfilename":".b/c"}]})",
         R"({"error":"仓库 o/n 确实没有任何文件","ok":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_json(repo_listing_from_reply("o/n", c.reply)), c.expected) << c.name;
}

// These texts normalise to no owner/name pair ("owner/raw/x" leaves just "owner"), so the format
// message comes back before any request.
TEST(ListRepoFiles, RefusesANameWithoutOwnerBeforeAskingTheMirror) {
    for (const char* text : {"owner", "/owner/", "", "   ", "owner/raw/x"}) {
        EXPECT_EQ(dump_json(list_repo_files(text)),
                  R"({"error":"仓库名格式应为 用户名/仓库名，例如 Qwen/Qwen3-8B-GGUF","ok":false})")
            << text;
    }
}

struct RepoTextCase {
    const char* name;
    std::string text;
};

// The repository text went whole into every file's URL of a listing: 15 000 bytes behind a
// "#", which curl cut off before asking the mirror, made each URL 15 000 bytes longer.
TEST(ListRepoFiles, RefusesANamePartTheHubWouldNotAllowWithoutAskingTheMirror) {
    // A bare listener stands in for the mirror and the host variable points at it, so any request
    // the listing made would show up as a pending connection.
    const auto bound = platform::listen_on(*platform::numeric_address("127.0.0.1", 0), 16);
    const auto& mirror = std::get<platform::Socket>(bound);
    ScopedEnv env("QVK_MIRROR_HOST", "127.0.0.1:" + std::to_string(platform::local_address(mirror)->port()));
    // Each text still has an owner/name shape after normalising, but breaks a rule on the parts. A
    // part may be too long (97 characters), or hold a "#", "?", blank, non-ASCII letter, "%" or
    // colon.
    const RepoTextCase cases[] = {
        {"15 010 bytes behind a fragment", "big/20000#" + std::string(15000, 'a')},
        {"owner of 97 characters", std::string(97, 'o') + "/name"},
        {"name of 97 characters", "owner/" + std::string(97, 'n')},
        {"query", "owner/name?x=1"},
        {"blank inside", "owner/na me"},
        {"non-ASCII letter", "owner/名字"},
        {"percent escape", "owner/na%2Fme"},
        // Prefixes stay case-sensitive, so the name left holds the scheme's colon.
        {"scheme in capitals", "HTTPS://huggingface.co/owner/name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump_json(list_repo_files(c.text)),
                  R"({"error":"仓库名格式应为 用户名/仓库名，例如 Qwen/Qwen3-8B-GGUF","ok":false})")
            << c.name;
    }
    // A listening socket turns readable when a connection waits to be accepted, so false after 100
    // ms means no case reached it.
    EXPECT_FALSE(platform::wait_readable(mirror, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)))
        << "the mirror was asked";
}

// The local mirror serves one file in each repository, so every accepted form must list and report
// the repository it normalised to. longest has a 96-character name, one short of the refused 97.
TEST(ListRepoFiles, HubNamesAndEveryUrlFormStillList) {
    test::TempDir root;
    const std::string longest = "o/" + std::string(96, 'n');
    for (const std::string repo : {"Qwen/Qwen3-8B-GGUF", "bartowski/Llama-3.2-1B-Instruct-GGUF", "owner/name",
                                   "a_b.c/d-e_f.g", longest.c_str()})
        test::add_repo_file(root.path(), repo, "a.gguf", 10, 1);
    test::LocalMirror mirror(root.path(), 0);
    // The CA file is what lets curl trust the local mirror's certificate.
    ScopedEnv env({{"QVK_MIRROR_HOST", mirror.host()}, {"CURL_CA_BUNDLE", mirror.ca_file()}});
    const struct {
        std::string text;
        std::string repo;
    } cases[] = {
        {"Qwen/Qwen3-8B-GGUF", "Qwen/Qwen3-8B-GGUF"},
        {" /Qwen/Qwen3-8B-GGUF/ ", "Qwen/Qwen3-8B-GGUF"},
        {"bartowski/Llama-3.2-1B-Instruct-GGUF", "bartowski/Llama-3.2-1B-Instruct-GGUF"},
        {"https://huggingface.co/owner/name/tree/main", "owner/name"},
        {"https://www.huggingface.co/owner/name/tree/main", "owner/name"},
        {"https://hf.co/owner/name/tree/main", "owner/name"},
        {"http://huggingface.co/owner/name/tree/main", "owner/name"},
        {"https://" + mirror.host() + "/owner/name/resolve/main/sub/file.gguf", "owner/name"},
        {"owner/name/extra/parts", "owner/name"},
        {"owner//name", "owner/name"},
        {"a_b.c/d-e_f.g", "a_b.c/d-e_f.g"},
        {longest, longest},
    };
    for (const auto& c : cases) {
        const Json listing = list_repo_files(c.text);
        // value("ok", false) keeps a missing key from throwing, and the dumped listing shows why
        // the case failed.
        EXPECT_EQ(listing.value("ok", false), true) << c.text << ": " << dump_json(listing);
        EXPECT_EQ(listing.value("repo", ""), c.repo) << c.text;
    }
}

// The host points at a port taken from free_port. The expected answer is the connection message,
// not a format or listing error.
TEST(ListRepoFiles, UnreachableMirrorGivesTheConnectionMessage) {
    ScopedEnv env("QVK_MIRROR_HOST", "127.0.0.1:" + std::to_string(test::free_port()));
    EXPECT_EQ(dump_json(list_repo_files("o/n")), R"({"error":"连不上 hf-mirror（检查网络）","ok":false})");
}

}  // namespace
}  // namespace qvk
