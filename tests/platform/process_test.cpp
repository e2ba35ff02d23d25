// Running programs to their end through the platform layer.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/process.h"
#include "support/poll.h"
#include "support/print_case.h"

namespace qvk::platform {
namespace {

using test::PrintTo;

using namespace std::chrono_literals;

TEST(RunToEnd, CapturesOutputAndExitCode) {
    // The final true asks for the error stream to be captured as well, and exit 3 comes back as
    // the exit code.
    auto r = run_to_end("sh", {"-c", "printf 'out'; printf 'err' >&2; exit 3"}, 10s, true);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_EQ(r.exit_code, 3);
}

TEST(RunToEnd, ArgumentsReachTheProgramOneByOne) {
    // No shell stands in between, so "$HOME" and the quotes reach printf unchanged, and "a b"
    // stays one argument.
    auto r = run_to_end("printf", {"[%s]", "a b", "$HOME", "'q'"}, 10s);
    EXPECT_EQ(r.out, "[a b][$HOME]['q']");
}

TEST(RunToEnd, MissingProgramIsNotStarted) {
    auto r = run_to_end("qvk-no-such-program", {}, 10s);
    EXPECT_FALSE(r.started);
    // A program that cannot be found is never started and gives the system's error text for errno
    // 2.
    EXPECT_EQ(r.start_error, "No such file or directory (os error 2)");
}

TEST(RunToEnd, ProgramThatHoldsItsOutputIsKilledAtTheLimit) {
    // The 300 ms limit ends the program while it sleeps, and what it wrote before is kept.
    auto r = run_to_end("sh", {"-c", "printf partial; sleep 30"}, 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.out, "partial");
}

// Closing standard output ends the reading, but the limit still holds for the exit.
TEST(RunToEnd, ProgramThatClosesItsOutputAndRunsOnIsKilledAtTheLimit) {
    // The shell closes standard output, so reading ends at once, yet it is still killed at the
    // limit. 128 + 9 is how the exit code shows death by signal 9.
    auto r = run_to_end("sh", {"-c", "exec >&-; sleep 30"}, 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, 128 + 9);
}

// script runs under sh -c, capture_stderr goes to run_to_end, and capped says whether the output
// must hit the cap.
struct CapCase {
    const char* name;
    std::string script;
    bool capture_stderr;
    bool capped;
};

class OutputCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(OutputCap, ProgramWritingPastItFails) {
    const auto& c = GetParam();
    auto r = run_to_end("sh", {"-c", c.script}, 60s, c.capture_stderr);
    // Exactly kMaxCapturedBytes is still within the cap and one byte more is capped. A capped run
    // does not count as ran_to_end.
    EXPECT_EQ(r.output_capped, c.capped);
    EXPECT_EQ(r.ran_to_end(), !c.capped);
    // Whatever happens, neither captured stream grows past the cap.
    EXPECT_LE(r.out.size(), kMaxCapturedBytes);
    EXPECT_LE(r.err.size(), kMaxCapturedBytes);
    if (!c.capped) {
        // The one uncapped case writes exactly the cap, so all of it must be captured.
        EXPECT_EQ(r.out.size(), kMaxCapturedBytes);
    }
}

// Byte counts handed to head -c: the cap itself and one past it.
const std::string kCap = std::to_string(kMaxCapturedBytes);
const std::string kPastCap = std::to_string(kMaxCapturedBytes + 1);

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputCap,
    ::testing::Values(CapCase{"output_of_exactly_the_cap", "head -c " + kCap + " /dev/zero", false, false},
                      CapCase{"output_past_the_cap", "head -c " + kPastCap + " /dev/zero", false, true},
                      CapCase{"endless_output", "yes", false, true},
                      CapCase{"error_stream_past_the_cap", "head -c " + kPastCap + " /dev/zero >&2", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Alive and not merely waiting to be reaped.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No /proc entry means the process is already gone.
    if (!std::getline(stat, line)) return false;
    // The state letter comes one space after the ")" that closes the command name, found from the
    // right so a ")" inside the name cannot mislead. In "123 (sh) S", close is 7 and the state 'S'
    // is at 9.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(OutputCap, EndsTheProgramsWholeGroup) {
    // The shell starts a background sleep, reports its pid on the error stream, then becomes yes.
    // Capping yes's output must end the sleep too.
    auto r = run_to_end("sh", {"-c", "sleep 30 >/dev/null 2>&1 & echo $! >&2; exec yes"}, 60s, true);
    ASSERT_TRUE(r.output_capped);
    // std::stoi reads the leading digits and stops at the trailing newline.
    const pid_t helper = std::stoi(r.err);
    // Polls for up to 10 s every 20 ms, since the helper may take a moment to end after the run
    // returns.
    EXPECT_TRUE(test::poll_until([&] { return !running(helper); }, 10s, 20ms));
}

TEST(Child, EndedByForceReadsAsItsOwnExitCode) {
    // Runs once without and once with a process tree of its own.
    for (const bool tree : {false, true}) {
        SpawnOptions options;
        options.own_process_tree = tree;
        auto spawned = spawn("sleep", {"60"}, options);
        ASSERT_TRUE(std::holds_alternative<Child>(spawned)) << std::get<std::string>(spawned);
        Child& child = std::get<Child>(spawned);
        EXPECT_EQ(child.try_wait(), std::nullopt);
        child.end_by_force();
        // After end_by_force, wait reports kExitEndedByForce, and the Child no longer owns a
        // process.
        EXPECT_EQ(child.wait(), kExitEndedByForce) << "own tree: " << tree;
        EXPECT_FALSE(child.owns_process());
    }
}

TEST(FindProgram, SearchesPathForExecutableRegularFiles) {
    EXPECT_TRUE(find_program("sh"));
    EXPECT_FALSE(find_program("qvk-no-such-program"));
    // An empty name finds nothing, and a directory is not taken as a program.
    EXPECT_FALSE(find_program(""));
    EXPECT_FALSE(find_program("/etc"));  // a directory is no program
    EXPECT_TRUE(find_program("/bin/sh"));
}

}  // namespace
}  // namespace qvk::platform
