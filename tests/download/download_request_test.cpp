// The download routes' own body readers (the chosen files of a repository download among
// them) and their replies.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "panel/download_handler.h"
#include "panel/router.h"
#include "support/print_case.h"

namespace qvk {

// Equality compares both name and size, so EXPECT_EQ on two vectors of SelectedFile checks each
// entry in order, and a dropped, extra or reordered entry fails.
bool operator==(const SelectedFile& a, const SelectedFile& b) { return a.name == b.name && a.size == b.size; }
// Lets googletest print a failing entry as {"name", size} instead of a dump of its raw bytes.
void PrintTo(const SelectedFile& f, std::ostream* os) { *os << "{\"" << f.name << "\", " << f.size << "}"; }

namespace test {
namespace {

using test::PrintTo;

// One body and the three values the readers should give for it. An empty url or repo means the
// member was not taken as text, and "models" is the folder used when dir is not taken.
struct ReaderCase {
    const char* name;
    const char* body;
    const char* url;
    const char* repo;
    const char* dir;
};

class BodyReaders : public ::testing::TestWithParam<ReaderCase> {};

// body_text gives "" for any member that is not a JSON string. body_dir falls back to "models"
// unless dir is a string, and a string is kept even when empty, as the empty_dir_kept case shows.
TEST_P(BodyReaders, TakeStringsOnly) {
    const Json body = parse_body(GetParam().body);
    EXPECT_EQ(body_text(body, "url"), GetParam().url);
    EXPECT_EQ(body_text(body, "repo"), GetParam().repo);
    EXPECT_EQ(body_dir(body), GetParam().dir);
}

// The lambda turns each case's name into the test's suffix, so names must be unique and contain
// only letters, digits and underscores. A body that is not a JSON object, as in the last two
// cases, reads like one with no members.
INSTANTIATE_TEST_SUITE_P(
    DownloadBody, BodyReaders,
    ::testing::Values(
        ReaderCase{"all_strings", R"({"url":"https://h/a.gguf","repo":"o/n","dir":"d/e"})", "https://h/a.gguf", "o/n",
                   "d/e"},
        ReaderCase{"numbers_are_absent", R"({"url":5,"repo":6,"dir":7})", "", "", "models"},
        ReaderCase{"empty_dir_kept", R"({"dir":""})", "", "", ""},
        ReaderCase{"null_dir_is_absent", R"({"dir":null})", "", "", "models"},
        ReaderCase{"array_and_object_are_absent", R"({"url":["u"],"repo":{"r":1},"dir":["d"]})", "", "", "models"},
        ReaderCase{"no_members", "{}", "", "", "models"},
        ReaderCase{"body_not_an_object", R"(["url","repo","dir"])", "", "", "models"},
        ReaderCase{"body_not_json", "url=u&dir=d", "", "", "models"}),
    [](const auto& info) { return std::string(info.param.name); });

// One body and the exact list selected_files should build from it, in order.
struct FilesCase {
    const char* name;
    const char* body;
    std::vector<SelectedFile> files;
};

class SelectedFiles : public ::testing::TestWithParam<FilesCase> {};

// The whole vector is compared, so order, duplicates and empty names all count.
TEST_P(SelectedFiles, FromTheFilesArray) { EXPECT_EQ(selected_files(parse_body(GetParam().body)), GetParam().files); }

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Traced through the first case: an object with a text name and a size of 5 gives {a.gguf, 5}; a
// bare string is a name of size 0; an object with no name and the number 7 are dropped; a size of
// -1 or 1.5 becomes 0. A size is kept only when it is written as a whole number that fits in 64
// bits, so 5e0 and 5.0 give 0 even though they equal 5, and 2^64 gives 0.
INSTANTIATE_TEST_SUITE_P(
    DownloadRepoStart, SelectedFiles,
    ::testing::Values(
        FilesCase{"six_elements_give_four_entries_in_order",
                  R"({"files":[{"name":"a.gguf","size":5},"b.gguf",{"size":9},7,)"
                  R"({"name":"neg.gguf","size":-1},{"name":"frac.gguf","size":1.5}]})",
                  {{"a.gguf", 5}, {"b.gguf", 0}, {"neg.gguf", 0}, {"frac.gguf", 0}}},
        FilesCase{"largest_u64_kept", R"({"files":[{"name":"x","size":18446744073709551615}]})", {{"x", kMaxU64}}},
        FilesCase{"past_u64_is_zero", R"({"files":[{"name":"x","size":18446744073709551616}]})", {{"x", 0}}},
        FilesCase{"exponent_is_zero", R"({"files":[{"name":"x","size":5e0}]})", {{"x", 0}}},
        FilesCase{"whole_fraction_is_zero", R"({"files":[{"name":"x","size":5.0}]})", {{"x", 0}}},
        FilesCase{"size_text_is_zero", R"({"files":[{"name":"x","size":"5"}]})", {{"x", 0}}},
        FilesCase{"size_absent_is_zero", R"({"files":[{"name":"x"}]})", {{"x", 0}}},
        FilesCase{"empty_and_repeated_names_kept", R"({"files":["",{"name":""},"a","a"]})",
                  {{"", 0}, {"", 0}, {"a", 0}, {"a", 0}}},
        FilesCase{"name_not_text_skipped", R"({"files":[{"name":5,"size":3},["x"],null,true,{"name":"y"}]})", {{"y", 0}}},
        FilesCase{"empty_array", R"({"files":[]})", {}},
        FilesCase{"not_an_array", R"({"files":"a.gguf"})", {}},
        FilesCase{"object_in_place_of_array", R"({"files":{"name":"a.gguf"}})", {}},
        FilesCase{"no_files", R"({"repo":"o/n"})", {}},
        FilesCase{"body_not_json", "files=a.gguf", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// rule chooses how ok maps to the HTTP status, and body is the exact dumped JSON, with keys in
// sorted order.
struct OutcomeCase {
    const char* name;
    DownloadOutcome outcome;
    OutcomeStatus rule;
    std::uint16_t status;
    const char* body;
};

class OutcomeReply : public ::testing::TestWithParam<OutcomeCase> {};

// Every reply must carry the JSON content type, whatever its status.
TEST_P(OutcomeReply, MessageOkAndStatus) {
    auto reply = outcome_reply(GetParam().outcome, GetParam().rule);
    EXPECT_EQ(reply.status_code, GetParam().status);
    EXPECT_EQ(dump_json(reply.body), GetParam().body);
    EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
}

// Under FromOk a refusal is answered 400, while AlwaysOk answers 200 either way, so a cancel with
// nothing to cancel is not an HTTP error. The last case shows a quote in the message escaped in
// the dumped body.
INSTANTIATE_TEST_SUITE_P(
    DownloadReplies, OutcomeReply,
    ::testing::Values(
        OutcomeCase{"start_done", {true, "已开始"}, OutcomeStatus::FromOk, 200, R"({"message":"已开始","ok":true})"},
        OutcomeCase{"start_refused", {false, "只支持 http/https 链接"}, OutcomeStatus::FromOk, 400,
                    R"({"message":"只支持 http/https 链接","ok":false})"},
        OutcomeCase{"cancel_done", {true, "已取消"}, OutcomeStatus::AlwaysOk, 200, R"({"message":"已取消","ok":true})"},
        OutcomeCase{"cancel_refused_still_200", {false, "没有进行中的下载"}, OutcomeStatus::AlwaysOk, 200,
                    R"({"message":"没有进行中的下载","ok":false})"},
        OutcomeCase{"quote_in_message_escaped", {false, "a\"b"}, OutcomeStatus::FromOk, 400,
                    R"({"message":"a\"b","ok":false})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A listing as the listing code returns it, and the status the reply should carry.
struct ListingCase {
    const char* name;
    const char* listing;
    std::uint16_t status;
};

class ListingReply : public ::testing::TestWithParam<ListingCase> {};

// The body must dump exactly like the listing given, so the reply neither adds nor drops members.
TEST_P(ListingReply, SentUnchangedWithStatusFromOk) {
    const Json listing = Json::parse(GetParam().listing);
    auto reply = listing_reply(listing);
    EXPECT_EQ(reply.status_code, GetParam().status);
    EXPECT_EQ(dump_json(reply.body), dump_json(listing));
    EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
}

// Only ok set to the boolean true gives 200; 1, "true", a missing ok and a non-object all give
// 400. The 503 case differs from ok_false only in its error text, so that status is chosen from
// the message.
INSTANTIATE_TEST_SUITE_P(DownloadReplies, ListingReply,
                         ::testing::Values(ListingCase{"ok_true", R"({"files":[],"ok":true,"repo":"o/n"})", 200},
                                           ListingCase{"ok_false", R"({"error":"找不到仓库","ok":false})", 400},
                                           ListingCase{"no_turn_in_time",
                                                       R"({"error":"同时列出的仓库太多，请稍后再试","ok":false})", 503},
                                           ListingCase{"ok_missing", R"({"files":[]})", 400},
                                           ListingCase{"ok_one_is_no_boolean", R"({"ok":1})", 400},
                                           ListingCase{"ok_text_is_no_boolean", R"({"ok":"true"})", 400},
                                           ListingCase{"not_an_object", R"([{"ok":true}])", 400}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace qvk
