// The programs' main threads: whatever their start throws ends them with its text on standard
// error and the fatal exit code, never in std::terminate.
#include <gtest/gtest.h>

#include <stdexcept>

#include "panel/fatal.h"
#include "platform/exit_code.h"
#include "support/print_case.h"

namespace qvk {
namespace {

using test::PrintTo;

struct ThrowCase {
    const char* name;
    void (*start)();
    const char* standard_error;  // a pattern for the whole text
};

class MainThreadThrows : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(MainThreadThrows, EndsWithTheTextAndTheFatalExitCode) {
    EXPECT_EXIT(run_or_fatal(GetParam().start), ::testing::ExitedWithCode(platform::kFatalExitCode),
                GetParam().standard_error);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, MainThreadThrows,
    ::testing::Values(ThrowCase{"standard_exception", [] { throw std::runtime_error("no data directory"); },
                                "^no data directory\n$"},
                      ThrowCase{"other_exception", [] { throw 42; }, "^unexpected failure\n$"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvk
