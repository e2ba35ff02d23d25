// Running programs to their end through the platform layer.
#include <gtest/gtest.h>

#include "platform/process.h"

namespace qvk::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunToEnd, CapturesOutputAndExitCode) {
    auto r = run_to_end("sh", {"-c", "printf 'out'; printf 'err' >&2; exit 3"}, 10s, true);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_EQ(r.exit_code, 3);
}

TEST(RunToEnd, ArgumentsReachTheProgramOneByOne) {
    auto r = run_to_end("printf", {"[%s]", "a b", "$HOME", "'q'"}, 10s);
    EXPECT_EQ(r.out, "[a b][$HOME]['q']");
}

TEST(RunToEnd, MissingProgramIsNotStarted) {
    auto r = run_to_end("qvk-no-such-program", {}, 10s);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.start_error, "No such file or directory (os error 2)");
}

TEST(RunToEnd, ProgramThatHoldsItsOutputIsKilledAtTheLimit) {
    auto r = run_to_end("sh", {"-c", "printf partial; sleep 30"}, 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.out, "partial");
}

// Closing standard output ends the reading, but the limit still holds for the exit.
TEST(RunToEnd, ProgramThatClosesItsOutputAndRunsOnIsKilledAtTheLimit) {
    auto r = run_to_end("sh", {"-c", "exec >&-; sleep 30"}, 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, 128 + 9);
}

TEST(FindProgram, SearchesPathForExecutableRegularFiles) {
    EXPECT_TRUE(find_program("sh"));
    EXPECT_FALSE(find_program("qvk-no-such-program"));
    EXPECT_FALSE(find_program(""));
    EXPECT_FALSE(find_program("/etc"));  // a directory is no program
    EXPECT_TRUE(find_program("/bin/sh"));
}

}  // namespace
}  // namespace qvk::platform
