// The engines answer and the refusals of both download starts, in the order they are tested.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "download_support.h"
#include "panel/download.h"
#include "panel/download_internal.h"
#include "platform/path.h"
#include "support/http_client.h"
#include "support/in_process_panel.h"
#include "support/print_case.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

using test::PrintTo;
using test::ScopedEnv;
using test::TempDir;

// Both starts return this exact text when a job is running; the repo table also compares against
// it to decide whether the list file must be absent.
constexpr const char* kBusy = "已有下载在进行，先等它完成或取消";

// The recognizable URL lets each refusal case check afterwards that the slot still holds this job
// and not one the refused start built.
DownloadJob job_in_state(JobState state) {
    DownloadJob job;
    job.url = "https://old.example/x";
    job.filename = "old";
    job.state = state;
    return job;
}

// Each case links only the named programs from the real PATH into a fresh bin folder and makes
// that the whole PATH, so both engines must be installed where the test runs. Keys come out
// sorted. aria2c is recommended whenever it is present, curl only when alone, and "none" when the
// folder is empty.
TEST(DownloadEngines, AnswerFollowsWhatPathHolds) {
    struct Case {
        std::vector<std::string> programs;
        std::string expected;
    };
    const Case cases[] = {
        {{}, R"({"aria2c":false,"curl":false,"note":"没有可用下载引擎","recommended":"none"})"},
        {{"aria2c"}, R"({"aria2c":true,"curl":false,"note":"aria2c 已就绪（16 线程，实测 10-13 MB/s）","recommended":"aria2c"})"},
        {{"curl"}, R"({"aria2c":false,"curl":true,"note":"只有 curl（单线程，约 4-5 MB/s）。装 aria2c 可快 2-3 倍","recommended":"curl"})"},
        {{"aria2c", "curl"}, R"({"aria2c":true,"curl":true,"note":"aria2c 已就绪（16 线程，实测 10-13 MB/s）","recommended":"aria2c"})"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        test::link_programs(dir / "bin", c.programs);
        ScopedEnv env("PATH", (dir / "bin").string());
        EXPECT_EQ(dump_json(download_engines()), c.expected);
    }
}

// Neither a directory nor a plain file carrying an engine's name counts as that engine.
TEST(DownloadEngines, ADirectoryOrAPlainFileNamedLikeAnEngineDoesNotCount) {
    TempDir dir;
    std::filesystem::create_directories(dir / "bin" / "aria2c");
    test::write_file(dir / "bin" / "curl", "not a program");
    ScopedEnv env("PATH", (dir / "bin").string());
    EXPECT_FALSE(engine_available("aria2c"));
    EXPECT_FALSE(engine_available("curl"));
}

struct StartCase {
    std::string name;
    // Receives the per-case bin folder, so it can plant a program that the start will find.
    std::function<void(const TempDir&)> setup;  // runs with PATH already set
    std::string url;
    std::string dir;  // relative to the temp dir
    std::string expected;
};

// One slot is shared by every case and reset before each, so any refusal must leave the old job's
// URL and state as they were and start no child. The busy case also has a bad scheme and an
// uncreatable directory, so it shows the busy check runs first.
TEST(StartDownload, RefusesInTheOrderOfItsChecksAndKeepsTheOldJob) {
    TempDir root;
    test::write_file(root / "plain-file", "x");
    auto downloads = Shared<DownloadState>::make();
    const StartCase cases[] = {
        {"busy_comes_before_the_URL_check",
         [&](const TempDir&) { downloads.lock()->job = job_in_state(JobState::Running); }, "ftp://bad", "plain-file/sub",
         kBusy},
        {"capital_scheme", {}, "HTTP://example.com/a.gguf", "m", "只支持 http/https 链接"},
        {"leading_blank", {}, " https://example.com/a.gguf", "m", "只支持 http/https 链接"},
        {"empty_url", {}, "", "m", "只支持 http/https 链接"},
        {"other_scheme", {}, "ftp://example.com/a.gguf", "m", "只支持 http/https 链接"},
        {"directory_under_a_file", {}, "https://example.com/a.gguf", "plain-file/sub",
         "无法创建目录：" + (root / "plain-file/sub").string()},
        {"no_engine_on_PATH", {}, "https://example.com/a.gguf", "m",
         "找不到 aria2c 或 curl，请先安装（例如 apt install aria2 curl）并确认 PATH"},
        {"engine_that_cannot_start",
         [](const TempDir& bin) {
             // An empty file with owner rwx is found as aria2c, but exec fails with ENOEXEC (os
             // error 8). Only aria2c is planted, so no fallback to curl can hide the failure.
             test::write_file(bin / "aria2c", "");
             std::filesystem::permissions(bin / "aria2c", std::filesystem::perms::owner_all);
         },
         "https://example.com/a.gguf", "m", "启动下载失败：Exec format error (os error 8)"},
    };
    for (const auto& c : cases) {
        // A fresh empty bin per case: unless setup plants a program, no engine can be found.
        TempDir bin;
        ScopedEnv env("PATH", bin.str());
        // Error is not busy, so every case other than the busy one gets past the first check; it
        // also undoes the Running job the busy case leaves behind.
        downloads.lock()->job = job_in_state(JobState::Error);
        if (c.setup) c.setup(bin);
        // Read after setup, so the busy case compares against Running rather than Error.
        const JobState before = downloads.lock()->job->state;
        DownloadOutcome outcome = start_download(downloads, c.url, (root / c.dir).string());
        EXPECT_FALSE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.message, c.expected) << c.name;
        auto slot = downloads.lock();
        EXPECT_EQ(slot->job->url, "https://old.example/x") << c.name;
        EXPECT_EQ(slot->job->state, before) << c.name;
        EXPECT_FALSE(slot->child) << c.name;
    }
    // Only the no_engine and engine_that_cannot_start cases use "m" with a valid URL, so "m"
    // existing proves the directory is created before the engine lookup.
    EXPECT_TRUE(std::filesystem::is_directory(root / "m"));  // made before the engine check
}

struct RepoCase {
    std::string name;
    std::function<void(const TempDir&, const Shared<DownloadState>&)> setup;
    std::string repo;
    std::vector<SelectedFile> files;
    // A "!" prefix makes the rest a path used as written, so it resolves against the working
    // directory.
    std::string dir;  // relative to the temp dir, except when it begins with "!"
    std::string expected;
};

// Each case gets its own root, an empty PATH and a slot holding a Done job. The order follows from
// the table: file selection, repository text, directory, busy, list file, engine launch. Most
// cases are busy yet expect an earlier message, and the list-file case is not busy, so busy comes
// before writing the list.
TEST(StartRepoDownload, RefusesInTheOrderOfItsChecksAndKeepsTheSlot) {
    auto busy = [](const TempDir&, const Shared<DownloadState>& d) { d.lock()->job = job_in_state(JobState::Running); };
    const std::vector<SelectedFile> good = {{"Q4/part-1.gguf", 10}};
    // The "no_file" cases pair a repository with a quote and the "R&D" directory, both refused
    // later, so an empty or fully filtered file set is reported first.
    const RepoCase cases[] = {
        {"no_file", busy, "o/n'", {}, "!R&D", "没有选中任何文件"},
        {"only_unsafe_names",
         busy,
         "o/n'",
         {{"../x.gguf", 1}, {"/abs.gguf", 1}, {"C:evil.gguf", 1}, {"it's.gguf", 1}, {"a\nb.gguf", 1}},
         "!R&D",
         "没有选中任何文件"},
        // The panel's own .qvk-download* files among them.
        {"only_names_with_a_hidden_component",
         busy,
         "o/n'",
         {{".qvk-download.sh", 1}, {".qvk-download-list.txt", 1}, {"sub/.hidden", 1}, {".cache/x.gguf", 1}},
         "!R&D",
         "没有选中任何文件"},
        {"quote_in_the_repository", busy, " /o/n\"/ ", good, "!R&D", "仓库名格式应为 用户名/仓库名，例如 Qwen/Qwen3-8B-GGUF"},
        {"line_break_in_the_repository", busy, "o/n\nx", good, "!R&D", "仓库名格式应为 用户名/仓库名，例如 Qwen/Qwen3-8B-GGUF"},
        {"no_owner_name_in_the_text", busy, "https://huggingface.co/tree/", good, "!R&D",
         "仓库名格式应为 用户名/仓库名，例如 Qwen/Qwen3-8B-GGUF"},
        {"shell_character_in_the_directory", busy, "o/n", good, "!R&D", "无法创建目录：R&D"},
        {"percent_in_the_directory", busy, "o/n", good, "!50%", "无法创建目录：50%"},
        {"directory_under_a_file",
         [&](const TempDir& t, const Shared<DownloadState>& d) {
             // The plain file sits in this case's own root, so "plain-file/sub" cannot be created
             // there.
             test::write_file(t / "plain-file", "x");
             busy(t, d);
         },
         "o/n", good, "plain-file/sub", "无法创建目录：{root}/plain-file/sub"},
        {"busy", busy, "o/n", good, "models", kBusy},
        {"list_file_cannot_be_written",
         [](const TempDir& t, const Shared<DownloadState>&) {
             // A directory in the list file's place makes the write fail; this case is not busy,
             // so the busy check ran before the list was written.
             std::filesystem::create_directories(t / "models" / ".qvk-download-list.txt");
         },
         "o/n", good, "models", "无法写入下载列表文件"},
        {"engine_cannot_start", {}, "o/n", good, "models", "启动下载引擎失败：No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        TempDir root;
        TempDir empty_bin;
        ScopedEnv env("PATH", empty_bin.str());
        auto downloads = Shared<DownloadState>::make();
        downloads.lock()->job = job_in_state(JobState::Done);
        if (c.setup) c.setup(root, downloads);
        const JobState state_before = downloads.lock()->job->state;
        // For example, "!50%" becomes the relative path "50%", while "models" becomes root/models.
        std::string dir = c.dir.starts_with("!") ? c.dir.substr(1) : (root / c.dir).string();
        std::string expected = c.expected;
        // The placeholder is six characters, and root differs per case, so the expected text is
        // built only now.
        if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, root.str());
        DownloadOutcome outcome = start_repo_download(downloads, c.repo, c.files, dir);
        EXPECT_FALSE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.message, expected) << c.name;
        auto slot = downloads.lock();
        EXPECT_EQ(slot->job->url, "https://old.example/x") << c.name;
        EXPECT_EQ(slot->job->state, state_before) << c.name;
        EXPECT_FALSE(slot->child) << c.name;
        // A busy refusal must leave no list behind.
        if (c.expected == kBusy) {
            EXPECT_FALSE(std::filesystem::exists(root / "models" / ".qvk-download-list.txt"));
        }
    }
}

// With an empty PATH the start fails only at launch, after the list and script are written. The
// repository text has an ideographic space and stray slashes around it, yet the URLs show
// owner/name. "../evil" and the panel's own script name are dropped. QVK_MIRROR_HOST sets the host
// in every URL.
TEST(StartRepoDownload, EngineThatCannotStartLeavesListAndScriptWithGlobbingOff) {
    TempDir root;
    TempDir empty_bin;
    ScopedEnv env({{"PATH", empty_bin.str()}, {"QVK_MIRROR_HOST", "m.test"}});
    auto downloads = Shared<DownloadState>::make();
    const std::string dir = (root / "models").string();
    DownloadOutcome outcome = start_repo_download(
        downloads, "\u3000/owner/name/ ",
        {{"Q4/part-1.gguf", 900}, {"../evil", 1}, {".qvk-download.sh", 1}, {"README [1].md", 60}}, dir);
    // The list uses aria2c's input form: a URL line, then an indented out= line giving the path
    // under the directory.
    EXPECT_EQ(outcome.message, "启动下载引擎失败：No such file or directory (os error 2)");
    EXPECT_EQ(test::read_file(root / "models" / ".qvk-download-list.txt"),
              "https://m.test/owner/name/resolve/main/Q4/part-1.gguf\n  out=Q4/part-1.gguf\n"
              "https://m.test/owner/name/resolve/main/README [1].md\n  out=README [1].md\n");
    // Each curl line passes -g, so brackets as in "[1]" are not read as URL ranges, and both the
    // path and the URL sit in single quotes.
    EXPECT_EQ(test::read_file(root / "models" / ".qvk-download.sh"),
              "curl -g -L -C - --retry 10 -o '" + dir + "/Q4/part-1.gguf' 'https://m.test/owner/name/resolve/main/Q4/part-1.gguf'\n"
              "curl -g -L -C - --retry 10 -o '" + dir + "/README [1].md' 'https://m.test/owner/name/resolve/main/README [1].md'\n");
    // curl makes no folders, so they exist before the engine starts.
    EXPECT_TRUE(std::filesystem::is_directory(root / "models" / "Q4"));
    // A failed launch leaves the slot empty, as it was before the call.
    EXPECT_FALSE(downloads.lock()->job);
}

// A link planted in the download folder must not redirect the list or the script.
class PlantedLinkInDownloadFolder : public ::testing::TestWithParam<const char*> {};

// The list or script name is planted as a symlink to a file outside the folder; afterwards that
// file is unchanged, and the name is a regular file with the fresh content.
TEST_P(PlantedLinkInDownloadFolder, IsReplacedByARegularFileAndItsTargetKept) {
    TempDir root;
    TempDir empty_bin;
    ScopedEnv env({{"PATH", empty_bin.str()}, {"QVK_MIRROR_HOST", "m.test"}});
    const auto models = root / "models";
    std::filesystem::create_directories(models);
    const auto target = root / "elsewhere";
    test::write_file(target, "someone's file\n");
    std::filesystem::create_symlink(target, models / GetParam());

    auto downloads = Shared<DownloadState>::make();
    start_repo_download(downloads, "owner/name", {{"a.gguf", 1}}, models.string());
    EXPECT_EQ(test::read_file(target), "someone's file\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(models / GetParam())));
    EXPECT_EQ(test::read_file(models / ".qvk-download-list.txt"),
              "https://m.test/owner/name/resolve/main/a.gguf\n  out=a.gguf\n");
    EXPECT_EQ(test::read_file(models / ".qvk-download.sh"),
              "curl -g -L -C - --retry 10 -o '" + models.string() + "/a.gguf' 'https://m.test/owner/name/resolve/main/a.gguf'\n");
}

// Index 0 is the list file, 1 the script, which gives readable test names.
INSTANTIATE_TEST_SUITE_P(Files, PlantedLinkInDownloadFolder,
                         ::testing::Values(".qvk-download-list.txt", ".qvk-download.sh"),
                         [](const auto& info) { return std::string(info.index == 0 ? "list" : "script"); });

// Seeded into the data directory with known contents and checked unchanged after every start.
constexpr const char* kPanelFiles[] = {"users.json", "token.txt", "初始口令.txt"};

// The working directory for one test; the old one comes back when it ends.
class ScopedWorkingDirectory {
public:
    // The old directory is recorded before changing, so the destructor can always go back to it.
    explicit ScopedWorkingDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedWorkingDirectory() { std::filesystem::current_path(old_); }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    std::filesystem::path old_;
};

struct PanelFileCase {
    const char* name;
    std::string dir;  // "{data}" and "{root}" stand for those folders
    // True when the directory, after placeholders, dots and links, is the data directory itself.
    bool reaches_data_dir;
};

class PanelFilesAsTargets : public ::testing::TestWithParam<PanelFileCase> {};

// The data directory is also the working directory, as it is when "/opt/qvk" is absent.
TEST_P(PanelFilesAsTargets, AreRefusedOrLeftOutWhereverTheDirectoryLeads) {
    TempDir root;
    TempDir empty_bin;
    ScopedEnv env({{"PATH", empty_bin.str()}, {"QVK_MIRROR_HOST", "m.test"}});
    // A non-ASCII folder name, plus root/link as a directory symlink to it, so paths can reach it
    // by several spellings.
    const auto data = root / "数据";
    std::filesystem::create_directories(data / "models");
    std::filesystem::create_directory_symlink(data, root / "link");
    for (const char* file : kPanelFiles) test::write_file(data / file, std::string("panel's ") + file);
    // With data as the working directory, "", "." and the relative_from_above path all resolve to
    // it.
    ScopedWorkingDirectory cwd(data);
    std::string dir = GetParam().dir;
    // Each placeholder is replaced once, where present.
    for (const auto& [mark, folder] : {std::pair{"{data}", data.string()}, std::pair{"{root}", root.str()}}) {
        if (auto at = dir.find(mark); at != std::string::npos) dir.replace(at, std::string_view(mark).size(), folder);
    }
    auto downloads = Shared<DownloadState>::make();
    // The panel-file checks compare targets against this directory.
    downloads.lock()->data_dir = data.string();
    const bool refused = GetParam().reaches_data_dir;

    for (const char* file : kPanelFiles) {
        // When the directory reaches data, each panel file name is refused with its joined path;
        // otherwise the start gets as far as the engine lookup.
        DownloadOutcome single = start_download(downloads, std::string("https://m.test/o/n/resolve/main/") + file, dir);
        EXPECT_FALSE(single.ok);
        EXPECT_EQ(single.message, refused ? "不能覆盖面板自己的文件：" + platform::join_path(dir, file)
                                          : "找不到 aria2c 或 curl，请先安装（例如 apt install aria2 curl）并确认 PATH")
            << file;
    }
    const std::vector<SelectedFile> only_panel_files = {{"users.json", 1}, {"token.txt", 1}, {"初始口令.txt", 1}};
    // Only panel files: when the directory reaches data they are all dropped, giving the
    // empty-selection message; elsewhere they are ordinary names and the start fails at launch.
    EXPECT_EQ(start_repo_download(downloads, "o/n", only_panel_files, dir).message,
              refused ? "没有选中任何文件" : "启动下载引擎失败：No such file or directory (os error 2)");
    std::vector<SelectedFile> mixed = only_panel_files;
    mixed.push_back({"a.gguf", 1});
    // a.gguf always survives, so this start always reaches launch and writes a list.
    EXPECT_EQ(start_repo_download(downloads, "o/n", mixed, dir).message,
              "启动下载引擎失败：No such file or directory (os error 2)");
    std::string list;
    // Expected list: only a.gguf when the directory reaches data, all four names otherwise, in
    // input order.
    for (const auto& file : mixed) {
        if (!refused || file.name == "a.gguf") list += resolve_url("o/n", file.name) + "\n  out=" + file.name + "\n";
    }
    EXPECT_EQ(test::read_file(platform::join_path(dir, ".qvk-download-list.txt")), list);
    for (const char* file : kPanelFiles) EXPECT_EQ(test::read_file(data / file), std::string("panel's ") + file);
}

// "{data}/models/.././/" normalises back to data, and "{root}/link" reaches it through the
// symlink, so both must be refused like the plain path.
INSTANTIATE_TEST_SUITE_P(
    DownloadDirectories, PanelFilesAsTargets,
    ::testing::Values(PanelFileCase{"empty_text_is_the_working_directory", "", true},
                      PanelFileCase{"dot", ".", true},
                      PanelFileCase{"full_path", "{data}", true},
                      PanelFileCase{"dots_and_a_separator_at_the_end", "{data}/models/.././/", true},
                      PanelFileCase{"through_a_link", "{root}/link", true},
                      PanelFileCase{"relative_from_above", "../数据", true},
                      PanelFileCase{"folder_inside_the_data_directory", "models", false},
                      PanelFileCase{"folder_beside_it", "{root}", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A symlink named x.gguf in models points at users.json in data; the target decides, so the single
// start is refused naming the link's path and the repo start drops it.
TEST(PanelFilesAsTargets, ALinkAtTheTargetCountsAsTheFileItLeadsTo) {
    TempDir root;
    TempDir empty_bin;
    ScopedEnv env("PATH", empty_bin.str());
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "models");
    test::write_file(root / "data" / "users.json", "[]");
    std::filesystem::create_symlink(root / "data" / "users.json", root / "models" / "x.gguf");
    auto downloads = Shared<DownloadState>::make();
    downloads.lock()->data_dir = (root / "data").string();
    const std::string models = (root / "models").string();
    EXPECT_EQ(start_download(downloads, "https://m.test/x.gguf", models).message,
              "不能覆盖面板自己的文件：" + models + "/x.gguf");
    EXPECT_EQ(start_repo_download(downloads, "o/n", {{"x.gguf", 1}}, models).message, "没有选中任何文件");
    EXPECT_EQ(test::read_file(root / "data" / "users.json"), "[]");
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // filename() converts to a string implicitly; entries come in any order.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    // Sorting makes the comparison independent of directory iteration order.
    std::sort(names.begin(), names.end());
    return names;
}

// A folder named token.txt would leave no token readable, one named users.json no first
// administrator; "users.json/" ended the job with aria2c's exit code 18.
TEST(PanelFilesAsTargets, AFolderPartNamedLikeAPanelFileOrAnEmptyPartIsLeftOutAndNoFolderIsMade) {
    // Each name has a component named like a panel file, or an empty component from a trailing or
    // doubled slash.
    const std::vector<std::string> names = {"token.txt/x",  "初始口令.txt/c.gguf", "users.json/", "a//b",
                                            "sub/", "Q4//x.gguf", "token.txt/sub/y"};
    // The same names are tried with the data directory given directly and through the symlink.
    for (const char* dir : {"{data}", "{link}"}) {
        TempDir root;
        TempDir empty_bin;
        ScopedEnv env({{"PATH", empty_bin.str()}, {"QVK_MIRROR_HOST", "m.test"}});
        const auto data = root / "数据";
        std::filesystem::create_directories(data);
        std::filesystem::create_directory_symlink(data, root / "link");
        test::write_file(data / "users.json", "[]");
        auto downloads = Shared<DownloadState>::make();
        downloads.lock()->data_dir = data.string();
        const std::string folder = (std::string_view(dir) == "{data}" ? data : root / "link").string();

        std::vector<SelectedFile> only_those;
        for (const auto& name : names) only_those.push_back({name, 1});
        // All of them are dropped, leaving no file selected.
        EXPECT_EQ(start_repo_download(downloads, "o/n", only_those, folder).message, "没有选中任何文件") << dir;
        for (const auto& name : names) {
            // Paired with ok.gguf, each bad name is left out while the good one reaches launch, so
            // the list holds only ok.gguf.
            EXPECT_EQ(start_repo_download(downloads, "o/n", {{name, 1}, {"ok.gguf", 1}}, folder).message,
                      "启动下载引擎失败：No such file or directory (os error 2)")
                << dir << " " << name;
            EXPECT_EQ(test::read_file(data / ".qvk-download-list.txt"),
                      "https://m.test/o/n/resolve/main/ok.gguf\n  out=ok.gguf\n")
                << dir << " " << name;
        }
        // No folder such as token.txt or users.json was made for the dropped names; data holds
        // only the list, the script and users.json.
        EXPECT_EQ(names_in(data), (std::vector<std::string>{".qvk-download-list.txt", ".qvk-download.sh", "users.json"}))
            << dir;
    }
}

// Without the data directory's identity nothing could be told apart from its files.
TEST(PanelFilesAsTargets, ADataDirectoryThatCannotBeExaminedRefusesEveryStart) {
    TempDir root;
    TempDir empty_bin;
    ScopedEnv env("PATH", empty_bin.str());
    test::write_file(root / "plain-file", "x");
    auto downloads = Shared<DownloadState>::make();
    // A path under a plain file, so the data directory cannot be examined.
    downloads.lock()->data_dir = (root / "plain-file" / "数据").string();
    const std::string models = (root / "models").string();
    const std::string refused = "无法检查面板的数据目录，未开始下载";
    EXPECT_EQ(start_download(downloads, "https://m.test/a.gguf", models).message, refused);
    EXPECT_EQ(start_repo_download(downloads, "o/n", {{"a.gguf", 1}}, models).message, refused);
    // names_in would throw on a missing folder, so models exists, and nothing was written into it.
    EXPECT_EQ(names_in(models), std::vector<std::string>{});
}

// A program of that name on PATH, standing in for an engine: it records that it ran.
void recording_program(const std::filesystem::path& bin, const std::string& name) {
    // Each name is a symlink to the fixture script, so any launch of that name leaves a calls
    // file.
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(std::string(QVK_FIXTURE_DIR) + "/record-call.sh", bin / name);
}

// A TAB would split aria2c's list line into two URIs, a NUL shift curl's url/output pairs.
TEST(RepositoryText, WithAControlCharacterIsRefusedBeforeAnyEngineRuns) {
    const std::string format = "仓库名格式应为 用户名/仓库名，例如 Qwen/Qwen3-8B-GGUF";
    // TAB, an embedded NUL (the explicit length 11 keeps it), DEL and ESC, each in otherwise valid
    // text.
    const std::string texts[] = {"own\ter/name", std::string("owner/na\0me", 11), "owner/name\x7f", "owner/\x1bname"};
    for (const auto& text : texts) {
        TempDir root;
        // aria2c, curl and sh are all replaced, so any program the panel launches by these names
        // would leave a record.
        for (const char* program : {"aria2c", "curl", "sh"}) recording_program(root / "bin", program);
        const auto calls = root / "calls";
        ScopedEnv env({{"PATH", (root / "bin").string()}, {"QVK_NO_AUTH", "1"}, {"FAKE_ACTION_ARGS", calls.string()}});
        test::InProcessPanel panel;
        const Json start = {{"repo", text}, {"files", {{{"name", "a.gguf"}, {"size", 1}}}}, {"dir", (root / "models").string()}};
        // The list endpoint reports under "error", the start endpoint under "message"; both answer
        // 400.
        const auto listed = test::post(panel.port(), "/api/download/repo/list", dump_json(Json{{"repo", text}}));
        EXPECT_EQ(listed.status, 400) << dump_json(text);
        EXPECT_EQ(listed.body, dump_json(Json{{"error", format}, {"ok", false}})) << dump_json(text);
        const auto started = test::post(panel.port(), "/api/download/repo/start", dump_json(start));
        EXPECT_EQ(started.status, 400) << dump_json(text);
        EXPECT_EQ(started.body, dump_json(Json{{"message", format}, {"ok", false}})) << dump_json(text);
        // On failure the recorded call is printed to show what ran.
        EXPECT_FALSE(std::filesystem::exists(calls)) << dump_json(text) << ": " << test::read_file(calls);
    }
}

// White space around a pasted text is trimmed first; the stand-in engine shows what would run.
TEST(RepositoryText, WithALineBreakAroundItStartsTheEngine) {
    TempDir root;
    recording_program(root / "bin", "aria2c");
    const auto calls = root / "calls";
    ScopedEnv env({{"PATH", (root / "bin").string()}, {"QVK_NO_AUTH", "1"}, {"FAKE_ACTION_ARGS", calls.string()}});
    test::InProcessPanel panel;
    // A leading TAB and a trailing CRLF are trimmed, so this start is accepted.
    const Json start = {{"repo", "\towner/name\r\n"}, {"files", {{{"name", "a.gguf"}, {"size", 1}}}},
                        {"dir", (root / "models").string()}};
    const auto started = test::post(panel.port(), "/api/download/repo/start", dump_json(start));
    EXPECT_EQ(started.body, R"({"message":"开始下载：1（引擎 aria2c）","ok":true})");
    // The engine runs after the answer, so the calls file is polled every 20 ms for up to 10 s.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !std::filesystem::exists(calls) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(std::filesystem::exists(calls));
}

}  // namespace
}  // namespace qvk
