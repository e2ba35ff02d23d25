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

bool operator==(const SelectedFile& a, const SelectedFile& b) { return a.name == b.name && a.size == b.size; }
void PrintTo(const SelectedFile& f, std::ostream* os) { *os << "{\"" << f.name << "\", " << f.size << "}"; }

namespace test {
namespace {

using test::PrintTo;

struct ReaderCase {
    const char* name;
    const char* body;
    const char* url;
    const char* repo;
    const char* dir;
};

class BodyReaders : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(BodyReaders, TakeStringsOnly) {
    const Json body = parse_body(GetParam().body);
    EXPECT_EQ(body_text(body, "url"), GetParam().url);
    EXPECT_EQ(body_text(body, "repo"), GetParam().repo);
    EXPECT_EQ(body_dir(body), GetParam().dir);
}

INSTANTIATE_TEST_SUITE_P(
    DownloadBody, BodyReaders,
    ::testing::Values(
        ReaderCase{"AllStrings", R"({"url":"https://h/a.gguf","repo":"o/n","dir":"d/e"})", "https://h/a.gguf", "o/n",
                   "d/e"},
        ReaderCase{"NumbersAreAbsent", R"({"url":5,"repo":6,"dir":7})", "", "", "models"},
        ReaderCase{"EmptyDirKept", R"({"dir":""})", "", "", ""},
        ReaderCase{"NullDirIsAbsent", R"({"dir":null})", "", "", "models"},
        ReaderCase{"ArrayAndObjectAreAbsent", R"({"url":["u"],"repo":{"r":1},"dir":["d"]})", "", "", "models"},
        ReaderCase{"NoMembers", "{}", "", "", "models"},
        ReaderCase{"BodyNotAnObject", R"(["url","repo","dir"])", "", "", "models"},
        ReaderCase{"BodyNotJson", "url=u&dir=d", "", "", "models"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FilesCase {
    const char* name;
    const char* body;
    std::vector<SelectedFile> files;
};

class SelectedFiles : public ::testing::TestWithParam<FilesCase> {};

TEST_P(SelectedFiles, FromTheFilesArray) { EXPECT_EQ(selected_files(parse_body(GetParam().body)), GetParam().files); }

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    DownloadRepoStart, SelectedFiles,
    ::testing::Values(
        FilesCase{"SixElementsGiveFourEntriesInOrder",
                  R"({"files":[{"name":"a.gguf","size":5},"b.gguf",{"size":9},7,)"
                  R"({"name":"neg.gguf","size":-1},{"name":"frac.gguf","size":1.5}]})",
                  {{"a.gguf", 5}, {"b.gguf", 0}, {"neg.gguf", 0}, {"frac.gguf", 0}}},
        FilesCase{"LargestU64Kept", R"({"files":[{"name":"x","size":18446744073709551615}]})", {{"x", kMaxU64}}},
        FilesCase{"PastU64IsZero", R"({"files":[{"name":"x","size":18446744073709551616}]})", {{"x", 0}}},
        FilesCase{"ExponentIsZero", R"({"files":[{"name":"x","size":5e0}]})", {{"x", 0}}},
        FilesCase{"WholeFractionIsZero", R"({"files":[{"name":"x","size":5.0}]})", {{"x", 0}}},
        FilesCase{"SizeTextIsZero", R"({"files":[{"name":"x","size":"5"}]})", {{"x", 0}}},
        FilesCase{"SizeAbsentIsZero", R"({"files":[{"name":"x"}]})", {{"x", 0}}},
        FilesCase{"EmptyAndRepeatedNamesKept", R"({"files":["",{"name":""},"a","a"]})",
                  {{"", 0}, {"", 0}, {"a", 0}, {"a", 0}}},
        FilesCase{"NameNotTextSkipped", R"({"files":[{"name":5,"size":3},["x"],null,true,{"name":"y"}]})", {{"y", 0}}},
        FilesCase{"EmptyArray", R"({"files":[]})", {}},
        FilesCase{"NotAnArray", R"({"files":"a.gguf"})", {}},
        FilesCase{"ObjectInPlaceOfArray", R"({"files":{"name":"a.gguf"}})", {}},
        FilesCase{"NoFiles", R"({"repo":"o/n"})", {}},
        FilesCase{"BodyNotJson", "files=a.gguf", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct OutcomeCase {
    const char* name;
    DownloadOutcome outcome;
    OutcomeStatus rule;
    std::uint16_t status;
    const char* body;
};

class OutcomeReply : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeReply, MessageOkAndStatus) {
    auto reply = outcome_reply(GetParam().outcome, GetParam().rule);
    EXPECT_EQ(reply.status_code, GetParam().status);
    EXPECT_EQ(dump_json(reply.body), GetParam().body);
    EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
}

INSTANTIATE_TEST_SUITE_P(
    DownloadReplies, OutcomeReply,
    ::testing::Values(
        OutcomeCase{"StartDone", {true, "已开始"}, OutcomeStatus::FromOk, 200, R"({"message":"已开始","ok":true})"},
        OutcomeCase{"StartRefused", {false, "只支持 http/https 链接"}, OutcomeStatus::FromOk, 400,
                    R"({"message":"只支持 http/https 链接","ok":false})"},
        OutcomeCase{"CancelDone", {true, "已取消"}, OutcomeStatus::AlwaysOk, 200, R"({"message":"已取消","ok":true})"},
        OutcomeCase{"CancelRefusedStill200", {false, "没有进行中的下载"}, OutcomeStatus::AlwaysOk, 200,
                    R"({"message":"没有进行中的下载","ok":false})"},
        OutcomeCase{"QuoteInMessageEscaped", {false, "a\"b"}, OutcomeStatus::FromOk, 400,
                    R"({"message":"a\"b","ok":false})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListingCase {
    const char* name;
    const char* listing;
    std::uint16_t status;
};

class ListingReply : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingReply, SentUnchangedWithStatusFromOk) {
    const Json listing = Json::parse(GetParam().listing);
    auto reply = listing_reply(listing);
    EXPECT_EQ(reply.status_code, GetParam().status);
    EXPECT_EQ(dump_json(reply.body), dump_json(listing));
    EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
}

INSTANTIATE_TEST_SUITE_P(DownloadReplies, ListingReply,
                         ::testing::Values(ListingCase{"OkTrue", R"({"files":[],"ok":true,"repo":"o/n"})", 200},
                                           ListingCase{"OkFalse", R"({"error":"找不到仓库","ok":false})", 400},
                                           ListingCase{"NoTurnInTime",
                                                       R"({"error":"同时列出的仓库太多，请稍后再试","ok":false})", 503},
                                           ListingCase{"OkMissing", R"({"files":[]})", 400},
                                           ListingCase{"OkOneIsNoBoolean", R"({"ok":1})", 400},
                                           ListingCase{"OkTextIsNoBoolean", R"({"ok":"true"})", 400},
                                           ListingCase{"NotAnObject", R"([{"ok":true}])", 400}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace qvk
