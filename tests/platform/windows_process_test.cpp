// Programs started through the Windows layer: arguments, captured output and exit codes, the
// limit and the cap, whole trees ended through the job object, the PATH search, inheritance.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <windows.h>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/windows/error.h"
#include "platform/windows/native.h"
#include "platform/windows/wide.h"
#include "temp_folder.h"

namespace qvk::platform {
namespace {

using namespace std::chrono_literals;

// The test child, built beside this program.
const std::string& child_program() {
    // The static lambda computes the path once. It takes this test program's full path, cuts it
    // after the last backslash and appends the child's file name. to_utf8 returns an optional,
    // which is dereferenced here.
    static const std::string path = [] {
        wchar_t self[MAX_PATH];
        const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring folder(self, length);
        // The + 1 keeps the trailing backslash. With no backslash at all, npos + 1 wraps to 0 and
        // the folder becomes empty.
        folder.resize(folder.find_last_of(L'\\') + 1);
        return *windows::to_utf8(folder + L"windows_test_child.exe");
    }();
    return path;
}

// Puts the step name in front of its arguments, so that for example {"a","b"} becomes "args a b"
// for the child.
std::vector<std::string> with_step(std::string step, std::vector<std::string> rest) {
    rest.insert(rest.begin(), std::move(step));
    return rest;
}

struct ArgumentsCase {
    const char* name;
    std::vector<std::string> args;
};

// The child echoes every argument it received, so each case checks how the command line is quoted.
// That covers blanks, tabs, quotes, backslashes that must be doubled before a quote, trailing
// backslashes before a closing quote, empty arguments that must survive as "", and non-ASCII text.
TEST(Arguments, ArriveAtTheChildExactlyAsGiven) {
    const ArgumentsCase cases[] = {
        {"plain_words", {"one", "two"}},
        {"blanks_and_tabs", {"a b", " lead", "trail ", "tab\there"}},
        {"quotes", {"\"", "say \"hi\"", "\"\""}},
        {"backslashes", {"C:\\Program Files\\x", "a\\\\b", "\\\\server\\share"}},
        {"backslashes_before_quotes", {"a\\\"b", "a\\\\\"b", "\\\""}},
        {"trailing_backslashes", {"dir\\", "dir with blank\\", "two\\\\"}},
        {"empty", {"", "x", ""}},
        {"CJK_and_more", {"初始口令.txt", "下载 目录", "straße 🙂"}},
    };
    for (const auto& c : cases) {
        std::string expected;
        // The expected output is built exactly as the child's "args" step writes it: each argument
        // in UTF-8, ended by a NUL byte.
        for (const auto& arg : c.args) expected += arg + '\0';
        const CommandResult result = run_to_end(child_program(), with_step("args", c.args), 10s);
        EXPECT_TRUE(result.ran_to_end()) << c.name;
        EXPECT_EQ(result.out, expected) << c.name;
    }
}

struct OutputCase {
    const char* name;
    std::vector<std::string> steps;
    bool capture_stderr;
    std::string out;
    std::string err;
    int exit_code;
};

// With capture_stderr false, err stays empty even though the child wrote to its error stream. Exit
// code 255 checks that a high code comes back intact.
TEST(RunToEnd, CapturesOutputAndExitCodes) {
    const OutputCase cases[] = {
        {"output_and_a_code", {"print", "out", "exit", "3"}, false, "out", "", 3},
        {"both_streams", {"print", "out", "eprint", "err"}, true, "out", "err", 0},
        {"error_stream_not_asked_for", {"eprint", "err", "print", "out"}, false, "out", "", 0},
        {"a_high_code", {"exit", "255"}, false, "", "", 255},
        {"nothing_written", {}, true, "", "", 0},
    };
    for (const auto& c : cases) {
        const CommandResult result = run_to_end(child_program(), c.steps, 10s, c.capture_stderr);
        EXPECT_TRUE(result.ran_to_end()) << c.name;
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
        EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    }
}

// A name that is neither a path nor on PATH is never started. start_error is the system text for
// ERROR_FILE_NOT_FOUND, as error_text words it.
TEST(RunToEnd, MissingProgramIsNotStarted) {
    const CommandResult result = run_to_end("qvk-no-such-program", {}, 10s);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.start_error, windows::error_text(ERROR_FILE_NOT_FOUND));
}

// In the first case the child sleeps with standard output still open. In the second it closes
// standard output first, so the reader sees end of stream while the process still runs. Both cases
// must hit the 300 ms limit, keep the "partial" written before it and report kExitEndedByForce.
// steps[2] names the case in the failure message.
TEST(RunToEnd, ProgramStillRunningAtTheLimitIsEndedByForce) {
    const std::vector<std::string> holding[] = {{"print", "partial", "sleep", "30000"},
                                                {"print", "partial", "close-stdout", "sleep", "30000"}};
    for (const auto& steps : holding) {
        const CommandResult result = run_to_end(child_program(), steps, 300ms);
        EXPECT_TRUE(result.timed_out) << steps[2];
        EXPECT_EQ(result.out, "partial") << steps[2];
        EXPECT_EQ(result.exit_code, kExitEndedByForce) << steps[2];
    }
}

// Exactly kMaxCapturedBytes is accepted in full. One byte more sets output_capped, means the run
// did not count as ending normally, and still keeps out within the cap. The 60 s limit leaves time
// for the large write.
TEST(RunToEnd, OutputPastTheCapFails) {
    const std::string cap = std::to_string(kMaxCapturedBytes);
    const std::string past = std::to_string(kMaxCapturedBytes + 1);
    const CommandResult exact = run_to_end(child_program(), {"zeros", cap}, 60s);
    EXPECT_TRUE(exact.ran_to_end());
    EXPECT_EQ(exact.out.size(), kMaxCapturedBytes);
    const CommandResult over = run_to_end(child_program(), {"zeros", past}, 60s);
    EXPECT_TRUE(over.output_capped);
    EXPECT_FALSE(over.ran_to_end());
    EXPECT_LE(over.out.size(), kMaxCapturedBytes);
}

// A process id the child wrote into file, once it is there.
DWORD process_id_in(const std::string& file) {
    // The child writes the grandchild's id only after starting it, so the file is polled every 20
    // ms. After 10 s the function returns 0, which callers check for.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::ifstream in(test::native_path(file));
        DWORD pid = 0;
        if (in >> pid) return pid;
        if (std::chrono::steady_clock::now() > deadline) return 0;
        std::this_thread::sleep_for(20ms);
    }
}

// Only SYNCHRONIZE access is asked for. An id that can no longer be opened counts as ended, and a
// 0 ms timeout just checks the current state.
bool ends_within(DWORD pid, std::chrono::milliseconds timeout) {
    const windows::Handle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    return !process.valid() || WaitForSingleObject(process.get(), static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

// The child's id is read while the Child still owns the process, so it can still be waited on
// after the Child is handed away.
struct Tree {
    Child child;
    DWORD child_pid = 0;
    DWORD grandchild_pid = 0;
};

// own_process_tree places the child, and through it the grandchild it starts, in one tree. The
// child starts the grandchild, writes its id, and then sleeps 30 s.
Tree start_tree(const test::TempFolder& temp) {
    const std::string pid_file = temp / "grandchild.pid";
    SpawnOptions options;
    options.own_process_tree = true;
    auto spawned = spawn(child_program(), {"grandchild", pid_file, "sleep", "30000"}, options);
    if (auto* error = std::get_if<std::string>(&spawned)) ADD_FAILURE() << *error;
    Tree tree{std::move(std::get<Child>(spawned))};
    tree.child_pid = Native::process_id(tree.child);
    tree.grandchild_pid = process_id_in(pid_file);
    EXPECT_NE(tree.grandchild_pid, 0u);
    return tree;
}

// try_wait reports nothing while the child runs. After end_by_force, wait gives kExitEndedByForce,
// the Child no longer owns a process, and the grandchild ends along with it.
TEST(ProcessTree, EndByForceEndsTheChildAndItsGrandchild) {
    test::TempFolder temp;
    Tree tree = start_tree(temp);
    EXPECT_EQ(tree.child.try_wait(), std::nullopt);
    tree.child.end_by_force();
    EXPECT_EQ(tree.child.wait(), kExitEndedByForce);
    EXPECT_FALSE(tree.child.owns_process());
    EXPECT_TRUE(ends_within(tree.grandchild_pid, 10s));
}

// The child exits at once and leaves its grandchild running, as a killed engine does.
TEST(ProcessTree, ChildExitEndsTheTreeOnlyWhenAskedFor) {
    // The child starts a grandchild and exits at once with 3. With end_tree_at_exit set, reaping
    // the child by wait or by try_wait must end the grandchild. Without it, the grandchild must
    // still be running.
    const struct {
        const char* name;
        bool end_tree_at_exit;
        bool blocking_wait;
    } cases[] = {
        {"try_wait_ends_the_tree", true, false},
        {"wait_ends_the_tree", true, true},
        {"tree_left_running_by_default", false, false},
    };
    for (const auto& c : cases) {
        test::TempFolder temp;
        const std::string pid_file = temp / "grandchild.pid";
        SpawnOptions options;
        options.own_process_tree = true;
        options.end_tree_at_exit = c.end_tree_at_exit;
        auto spawned = spawn(child_program(), {"grandchild", pid_file, "exit", "3"}, options);
        ASSERT_TRUE(std::holds_alternative<Child>(spawned)) << std::get<std::string>(spawned);
        Child& child = std::get<Child>(spawned);
        const DWORD grandchild = process_id_in(pid_file);
        ASSERT_NE(grandchild, 0u) << c.name;
        std::optional<int> code;
        // After a blocking wait the code is already set, so the polling loop is skipped. Otherwise
        // try_wait is polled every 10 ms for up to 10 s.
        if (c.blocking_wait) code = child.wait();
        for (auto deadline = std::chrono::steady_clock::now() + 10s; !code && std::chrono::steady_clock::now() < deadline;) {
            code = child.try_wait();
            if (!code) std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(code, 3) << c.name;
        // When the tree is left running, a 0 ms wait must find the grandchild still alive.
        EXPECT_EQ(ends_within(grandchild, c.end_tree_at_exit ? 10s : 0ms), c.end_tree_at_exit) << c.name;
        // Ends any grandchild that was left running, so it does not outlive the case. Where the
        // tree already ended, the open fails and nothing more happens.
        const windows::Handle left(OpenProcess(PROCESS_TERMINATE, FALSE, grandchild));
        if (left.valid()) TerminateProcess(left.get(), 1);
    }
}

// No request to stop reaches every program on Windows: waiting out the grace would only let a
// cancelled download run on, so the tree ends at once.
TEST(ProcessTree, GentleStopEndsTheWholeTreeWithoutWaitingOutTheGrace) {
    // The grace given is 10 minutes, but both processes must end within 10 s. The test passes only
    // if the tree ends without waiting out the grace.
    test::TempFolder temp;
    Tree tree = start_tree(temp);
    stop_tree_gently(std::move(tree.child), std::chrono::minutes(10));
    EXPECT_TRUE(ends_within(tree.child_pid, 10s));
    EXPECT_TRUE(ends_within(tree.grandchild_pid, 10s));
}

// The listener takes a free port (0), and the child is spawned while the listener is still open.
// After the panel closes its socket, the port must be free to listen on again and refuse
// connections. That holds only if the child holds no copy of the socket.
TEST(Inheritance, AChildHoldsNoSocketOfThePanel) {
    Socket listener = std::move(std::get<Socket>(listen_on(*numeric_address("127.0.0.1", 0), 16)));
    const std::uint16_t port = local_address(listener)->port();
    auto spawned = spawn(child_program(), {"sleep", "30000"});
    ASSERT_TRUE(std::holds_alternative<Child>(spawned));
    Child& child = std::get<Child>(spawned);
    listener.close();
    EXPECT_TRUE(can_listen_loopback(port, 16));
    EXPECT_FALSE(can_connect_loopback(port));
    child.end_by_force();
    EXPECT_EQ(child.wait(), kExitEndedByForce);
}

// Sets PATH for its lifetime and restores the old value in the destructor. An old PATH that was
// unset is restored as empty text.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& value) : old_(get_env("PATH")) {
        EXPECT_EQ(set_env("PATH", value), std::nullopt);
    }
    ~ScopedPath() { EXPECT_EQ(set_env("PATH", old_.value_or("")), std::nullopt); }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::optional<std::string> old_;
};

// The new PATH holds a missing folder, an empty entry, and the bin folder in double quotes, with a
// blank and non-ASCII characters in its name. Only the quoted folder can supply hits.
TEST(FindProgram, SearchesPathForProgramsOnly) {
    test::TempFolder temp;
    const std::string bin = temp / "工具 bin";
    ASSERT_EQ(create_directories(bin), std::nullopt);
    ASSERT_TRUE(CopyFileW(windows::to_wide(child_program()).c_str(), windows::to_wide(bin + "\\tool.exe").c_str(), TRUE));
    ASSERT_EQ(replace_file(bin + "\\script.cmd", "@echo off\r\n"), std::nullopt);
    ASSERT_EQ(replace_file(bin + "\\script", "#!/bin/sh\n"), std::nullopt);
    ASSERT_EQ(create_directories(bin + "\\folder.exe"), std::nullopt);
    const ScopedPath path(temp / "nowhere" + ";;\"" + bin + "\"");

    // Only .exe files are found, in any case and with or without the extension. A .cmd file, an
    // extensionless script and a folder named "folder.exe" are not found. Names with a separator
    // are taken as paths rather than looked up on PATH: the absolute ones are found and the
    // relative one is not.
    const struct {
        std::string name;
        bool found;
    } cases[] = {
        {"tool", true},          {"TOOL.EXE", true},       {"tool.exe", true},
        {"script", false},       {"script.cmd", false},    {"folder", false},
        {"", false},             {"qvk-no-such", false},   {bin + "\\tool", true},
        {bin + "/tool.exe", true}, {"工具 bin\\tool", false},
    };
    for (const auto& c : cases) EXPECT_EQ(find_program(c.name), c.found) << c.name;

    // run_to_end resolves the bare name "tool" through the same PATH.
    const CommandResult result = run_to_end("tool", {"print", "found"}, 10s);
    EXPECT_TRUE(result.ran_to_end()) << result.start_error;
    EXPECT_EQ(result.out, "found");
}

}  // namespace
}  // namespace qvk::platform
