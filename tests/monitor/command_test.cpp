// run_command and fetch_json against real programs: printf, the fake nvidia-smi and curl.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/print_case.h"
#include "support/scoped_env.h"
#include "panel/monitor.h"
#include "support/model_server_stub.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

using test::PrintTo;
using test::ScopedEnv;

// Runs real programs through run_command and fetch_json and checks only the text or JSON value
// they return. The run_command tests use printf, a program that cannot exist, and the nvidia-smi
// under test::kFakeBin, which environment variables set with ScopedEnv steer for one test each.
// The fetch_json tests point it at a ModelServerStub with a chosen answer. Others put a script
// named curl first on PATH that records its arguments, so the time limit's conversion to curl's
// seconds can be read back.
TEST(RunCommand, TrimsUnicodeWhiteSpaceAroundOutputOnly) {
    EXPECT_EQ(run_command("printf", {"\r\n  short text\n\n"}), "short text");
    // Only the ends are trimmed: the newline and space between a and b stay, while the multi-byte
    // white space on both sides goes.
    EXPECT_EQ(run_command("printf", {"\xE3\x80\x80" "a\n b\xC2\xA0"}), "a\n b");
}

TEST(RunCommand, InvalidUtf8BecomesOneReplacementPerMaximalSubsequence) {
    // printf turns the escapes into raw bytes, and two invalid subsequences lie between a and b,
    // so exactly two replacement characters appear.
    EXPECT_EQ(run_command("printf", {"a\\xff\\xe2\\x82b"}), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(RunCommand, ArgumentsReachTheProgramApartWithoutShell) {
    // With a shell, $HOME would expand, the semicolon would start a second command and * would
    // match files, so the exact text shows that each argument arrived unchanged.
    EXPECT_EQ(run_command("printf", {"%s|%s", "$HOME; echo x", "*"}), "$HOME; echo x|*");
}

TEST(RunCommand, MissingProgramGivesEmptyText) {
    // A program that cannot be started gives the same empty text as a silent one, not an error.
    EXPECT_EQ(run_command("qvk-no-such-program", {}), "");
}

// One run of the nvidia-smi under test::kFakeBin: what it prints, one extra environment variable
// with its value, and the time limit passed to run_command.
struct FakeSmiCase {
    const char* name;
    const char* output;
    const char* variable;  // what the fake nvidia-smi does besides printing
    const char* value;
    std::chrono::milliseconds limit;
    const char* expected;
};

class FakeNvidiaSmi : public ::testing::TestWithParam<FakeSmiCase> {};

TEST_P(FakeNvidiaSmi, OutputCountsOnlyWhenTheProgramEndsInTime) {
    const auto& c = GetParam();
    test::TempDir dir;
    test::write_file(dir / "out", c.output);
    ScopedEnv path("PATH", test::path_with_first(test::kFakeBin));
    ScopedEnv file("FAKE_NVIDIA_SMI_FILE", (dir / "out").string());
    ScopedEnv behaviour(c.variable, c.value);
    // A nonzero exit still gives its output, while a process still running at the 500 ms limit
    // gives empty text.
    EXPECT_EQ(run_command("nvidia-smi", {}, c.limit), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    RunCommand, FakeNvidiaSmi,
    ::testing::Values(FakeSmiCase{"output_of_failing_program_is_kept", "some output\n", "FAKE_NVIDIA_SMI_EXIT", "9",
                                  kCommandTimeLimit, "some output"},
                      FakeSmiCase{"hung_program_is_killed_at_the_limit_and_counts_as_silent", "late\n",
                                  "FAKE_NVIDIA_SMI_SLEEP", "120", std::chrono::milliseconds(500), ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct FetchCase {
    const char* name;
    test::StubAnswer answer;
    std::optional<std::string> expected;  // dumped value; nullopt for none
};

// Long enough for any answer of the stub, short enough that a silent one is waited out quickly.
constexpr std::chrono::milliseconds kShortProbe{1000};

class FetchJson : public ::testing::TestWithParam<FetchCase> {};

TEST_P(FetchJson, AnswerBodyDecidesTheValue) {
    test::ModelServerStub stub(0);
    stub.answer("/probe", GetParam().answer);
    // kShortProbe keeps the never_answered case to about a second.
    auto value = fetch_json(stub.url("/probe"), kShortProbe);
    if (GetParam().expected) {
        ASSERT_TRUE(value.has_value());
        // The object case expects sorted keys whatever their order in the answer, so dumps are
        // compared, not answer texts.
        EXPECT_EQ(dump_json(*value), *GetParam().expected);
    } else {
        EXPECT_FALSE(value.has_value()) << dump_json(*value);
    }
}

// The body alone decides: a 503 with JSON still gives a value, bare null is a value and
// surrounding white space is dropped. Plain text, trailing text, an empty body or no answer each
// give none.
INSTANTIATE_TEST_SUITE_P(
    Answers, FetchJson,
    ::testing::Values(FetchCase{"object", test::StubAnswer::json(R"({"b":[1,2],"a":"x"})"), R"({"a":"x","b":[1,2]})"},
                      FetchCase{"error_status_with_json", test::StubAnswer::json(R"({"error":"loading"})", 503),
                                R"({"error":"loading"})"},
                      FetchCase{"bare_null_counts", test::StubAnswer::json("null"), "null"},
                      FetchCase{"number_with_white_space", test::StubAnswer::json(" 42\r\n"), "42"},
                      FetchCase{"plain_text", test::StubAnswer::text("OK"), std::nullopt},
                      FetchCase{"trailing_text", test::StubAnswer::json("{} x"), std::nullopt},
                      FetchCase{"empty_body", test::StubAnswer::json(""), std::nullopt},
                      FetchCase{"never_answered", test::StubAnswer::silent(), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct CurlLimitCase {
    const char* name;
    std::optional<std::chrono::milliseconds> limit;  // nullopt: the default
    const char* seconds;
};

class CurlLimit : public ::testing::TestWithParam<CurlLimitCase> {};

TEST_P(CurlLimit, ReachesCurlAsSeconds) {
    test::TempDir dir;
    // The script writes each argument on a line of its own into the file named by CURL_ARGS and
    // contacts nothing.
    test::write_file(dir / "curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$CURL_ARGS\"\n");
    // A written file lacks execute permission, and without it the PATH lookup could not run the
    // script as curl.
    std::filesystem::permissions(dir / "curl", std::filesystem::perms::owner_all);
    ScopedEnv path("PATH", test::path_with_first(dir.str()));
    ScopedEnv args("CURL_ARGS", (dir / "args").string());
    // Port 1 is never reached, since the script makes no connection; the URL only has to come back
    // as the last argument.
    const std::string url = "http://127.0.0.1:1/health";
    GetParam().limit ? fetch_json(url, *GetParam().limit) : fetch_json(url);
    // The limit reaches curl as -m in seconds: 10 s gives 10, 250 ms gives 0.250, 1005 ms gives
    // 1.005, and no limit gives 3.
    EXPECT_EQ(test::read_file(dir / "args"), std::string("-s\n-m\n") + GetParam().seconds + "\n" + url + "\n");
}

INSTANTIATE_TEST_SUITE_P(Probe, CurlLimit,
                         ::testing::Values(CurlLimitCase{"default", std::nullopt, "3"},
                                           CurlLimitCase{"whole_seconds", std::chrono::seconds(10), "10"},
                                           CurlLimitCase{"fraction", std::chrono::milliseconds(250), "0.250"},
                                           CurlLimitCase{"seconds_and_fraction", std::chrono::milliseconds(1005),
                                                         "1.005"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FetchJsonFailure, RefusedConnectionGivesNone) {
    std::uint16_t port = test::free_port();
    // Nothing listens on the free port, so curl's connection is refused and fetch_json gives none.
    EXPECT_FALSE(fetch_json("http://127.0.0.1:" + std::to_string(port) + "/health").has_value());
}

TEST(FetchJsonFailure, MissingCurlGivesNone) {
    test::ModelServerStub stub(0);
    stub.answer("/health", test::StubAnswer::json("{}"));
    test::TempDir empty;
    // An empty directory as the whole PATH leaves curl unfindable.
    ScopedEnv path("PATH", empty.str());
    EXPECT_FALSE(fetch_json(stub.url("/health")).has_value());
    // Zero requests at the stub show that the failure came before any connection, not from the
    // answer.
    EXPECT_EQ(stub.requests("/health"), 0);
}

}  // namespace
}  // namespace qvk
