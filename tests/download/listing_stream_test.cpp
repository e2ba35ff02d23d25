// The listing reads the mirror's answer as a stream. Up to 100 000 siblings its answer must be
// the one a parse of the whole reply into a tree gives, byte for byte; beyond that it refuses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "download_support.h"
#include "panel/download.h"
#include "panel/download_internal.h"
#include "text/text.h"

namespace qvk {
namespace {

using test::ScopedEnv;

// The repository every listing here is made for; it appears in each url and error message.
constexpr const char* kRepo = "o/n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kMadeReplies = 2000;  // the sanitizers look for faults of another kind, at many times the cost
#else
constexpr int kMadeReplies = 20000;
#endif
// The whole answer to a reply with more than 100 000 siblings.
constexpr const char* kTooManyAnswer = R"({"error":"仓库文件过多（超过 100000 个），无法列出","ok":false})";

// The listing as it was made from a whole tree: the reference for every reply.
Json tree_listing(const std::string& repo, std::string_view reply) {
    // The whole reply is decoded lossily and parsed into a tree. The checks then run in a fixed
    // order: a parse failure first, then an error string, then a missing object or siblings
    // member, then each sibling.
    auto error_of = [](const std::string& message) { return Json{{"error", message}, {"ok", false}}; };
    auto parsed = parse_json(decode_utf8_lossy(reply));
    if (!parsed) return error_of("仓库不存在或返回不是 JSON");
    const Json& info = *parsed;
    // error counts only when json_string_member finds a string there. It is checked before
    // siblings, so a reply holding both gets the error message.
    if (auto error = json_string_member(info, "error")) return error_of("仓库 " + repo + " 不存在或无权访问（" + *error + "）");
    if (!info.is_object() || !info.contains("siblings")) return error_of("仓库 " + repo + " 返回的数据里没有文件列表");
    const Json& siblings = info.at("siblings");
    std::vector<Json> items;
    // A siblings value that is not an array, null included, yields no items, so the answer is the
    // "no files" message rather than the "no list" one.
    if (siblings.is_array()) {
        for (const Json& sibling : siblings) {
            auto name = json_string_member(sibling, "rfilename");
            if (!name || name->starts_with(".")) continue;
            std::optional<std::uint64_t> size;
            if (auto it = sibling.find("size"); it != sibling.end()) size = json_u64(*it);
            // The lfs size is tried only when size was missing or gave no unsigned value, and only
            // if lfs is an object.
            if (auto lfs = sibling.find("lfs"); !size && lfs != sibling.end() && lfs->is_object()) {
                if (auto it = lfs->find("size"); it != lfs->end()) size = json_u64(*it);
            }
            items.push_back({{"name", *name}, {"size", size.value_or(0)}, {"url", resolve_url(repo, *name)}});
        }
    }
    if (items.empty()) return error_of("仓库 " + repo + " 确实没有任何文件");
    // sort_repo_files is shared with the streamed listing, so the comparison checks the order as
    // well as the content.
    sort_repo_files(items);
    return {{"count", items.size()}, {"files", items}, {"ok", true}, {"repo", repo}};
}

// The serialised answers are compared, so key order, number form and escapes must match byte for
// byte.
void expect_as_tree(const std::string& reply, const std::string& what) {
    EXPECT_EQ(dump_json(repo_listing_from_reply(kRepo, reply)), dump_json(tree_listing(kRepo, reply))) << what;
}

// Wraps inside in depth pairs of brackets; nested(2, "1") is "[[1]]".
std::string nested(int depth, const std::string& inside) {
    return std::string(static_cast<std::size_t>(depth), '[') + inside + std::string(static_cast<std::size_t>(depth), ']');
}

// Hand-written replies test the edges of the parse. They include byte-order marks, trailing text
// and comments, top-level values that are no objects, members given twice, wrong member types, and
// numbers at the 64-bit limits. There are also escapes, bytes that are not UTF-8, and nesting of
// 127 to 129 levels, where both readers must agree on whether the reply parses.
TEST(RepoListingStream, AnswersAsTheTreeDoesForTrickyReplies) {
    ScopedEnv env("QVK_MIRROR_HOST", "m.test");
    const std::string s = R"({"rfilename":"a","size":1})";
    const std::string cases[] = {
        "", " ", "\xEF\xBB\xBF" R"({"siblings":[)" + s + "]}", "\xEF\xBB\xBF", "{} {}", R"({"siblings":[]} x)",
        R"({"siblings":[)" + s + "]", R"({"siblings":[)" + s + R"(]} /* c */)", "null", "7", R"("siblings")",
        "[" + s + "]", R"([{"siblings":[)" + s + "]}]",
        // the last of a member named twice counts, at every level
        R"({"siblings":[)" + s + R"(],"siblings":[{"rfilename":"b"}]})",
        R"({"siblings":[)" + s + R"(],"siblings":5})",
        R"({"siblings":5,"siblings":[)" + s + "]}",
        R"({"error":"x","error":5,"siblings":[)" + s + "]}",
        R"({"error":5,"error":"x"})", R"({"error":"x","error":{"a":"b"}})", R"({"error":["x"]})",
        R"({"error":null,"siblings":[)" + s + "]}", R"({"siblings":[],"error":"late"})",
        R"({"siblings":[{"rfilename":"a","rfilename":7}]})", R"({"siblings":[{"rfilename":7,"rfilename":"a"}]})",
        R"({"siblings":[{"rfilename":"a","size":5,"size":"x","lfs":{"size":3}}]})",
        R"({"siblings":[{"rfilename":"a","size":"x","size":5}]})",
        R"({"siblings":[{"rfilename":"a","lfs":{"size":3},"lfs":{"other":1}}]})",
        R"({"siblings":[{"rfilename":"a","lfs":{"size":3},"lfs":4}]})",
        R"({"siblings":[{"rfilename":"a","lfs":{"size":3,"size":-3}}]})",
        R"({"siblings":[{"rfilename":"a","lfs":{"size":-3,"size":3}}]})",
        R"({"siblings":[{"rfilename":"a","lfs":[{"size":3}]}]})",
        R"({"siblings":[{"rfilename":"a","lfs":{"x":{"size":3}}}]})",
        R"({"siblings":[{"rfilename":"a","size":{"size":3},"lfs":{"size":9}}]})",
        R"({"siblings":[{"rfilename":"a","x":{"rfilename":"b","size":3}}]})",
        // numbers that are and are not sizes
        R"({"siblings":[{"rfilename":"a","size":-0},{"rfilename":"b","size":0.0},{"rfilename":"c","size":1e2}]})",
        R"({"siblings":[{"rfilename":"a","size":18446744073709551615},{"rfilename":"b","size":18446744073709551616}]})",
        R"({"siblings":[{"rfilename":"a","size":9223372036854775808},{"rfilename":"b","size":-9223372036854775809}]})",
        R"({"siblings":[{"rfilename":"a","size":true},{"rfilename":"b","size":null,"lfs":{"size":2}}]})",
        R"({"siblings":[{"rfilename":"a","size":1e400}]})", R"({"siblings":[{"rfilename":"a","size":01}]})",
        // elements of every kind, and siblings found elsewhere
        R"({"siblings":[null,true,3,"a",[],[)" + s + "],{}," + s + "]}",
        R"({"x":{"siblings":[)" + s + R"(]},"siblings":[{"rfilename":"b"}]})",
        R"({"x":[{"rfilename":"c"}],"siblings":[{"rfilename":"b"}]})", R"({"siblings":{"a":)" + s + "}}",
        // escaped names, text and bytes that are not UTF-8
        R"({"sibling\u0073":[{"rfilenam\u0065":"\u00e9\ud83d\ude00","\u0073ize":2}]})",
        R"({"siblings":[{"rfilename":"\ud800"}]})", R"({"siblings":[{"rfilename":"\u002e\u002fx"}]})",
        "{\"siblings\":[{\"rfilename\":\"a\xff\xfe b\",\"size\":1}]}", "{\"siblings\":[{\"rfilename\":\"\xc0\xaf\"}]}",
        "{\"siblings\":[]\xff}", "{\"error\":\"\xed\xa0\x80\"}", "{\"siblings\":[{\"rfilename\":\"a\tb\"}]}",
        // nesting at and past the limit, in a member nobody reads
        R"({"siblings":[)" + s + R"(],"x":)" + nested(127, "1") + "}",
        R"({"siblings":[)" + s + R"(],"x":)" + nested(128, "1") + "}",
        R"({"x":")" + nested(200, "") + R"(","siblings":[)" + s + "]}",
        nested(129, "") + R"({"siblings":[]})",
    };
    // Only the first 120 bytes label a failure, so long cases stay readable.
    for (const auto& reply : cases) expect_as_tree(reply, reply.substr(0, 120));
}

// Replies built from the members the listing reads, mostly of the kinds it reads them as,
// in every order and number, some of them broken.
class ReplyMaker {
public:
    // The seed alone fixes the sequence, so the same replies are made on every run.
    explicit ReplyMaker(std::uint32_t seed) : random_(seed) {}

    // One reply in ten is a bare value instead of an object. One in ten gets a single-byte
    // mutation, and one in twenty a UTF-8 byte-order mark. Blanks may surround it.
    std::string reply() {
        std::string text = pick(10) == 0 ? value(0) : object(kTopKeys, [&](std::string_view key) { return top_member(key); });
        if (pick(10) == 0) text = mutated(text);
        if (pick(20) == 0) text = "\xEF\xBB\xBF" + text;
        return space() + text + space();
    }

private:
    static constexpr const char* kTopKeys[] = {"siblings", "siblings", "error", "x", "sibling\\u0073"};
    static constexpr const char* kSiblingKeys[] = {"rfilename", "rfilename", "size", "lfs", "x"};
    static constexpr const char* kLfsKeys[] = {"size", "size", "x", "sha256"};
    static constexpr const char* kNames[] = {"a.gguf", ".hidden", "", "sub/.h", "dup", "\\u00e9", "x\xff", "\\ud83d\\ude00"};
    // Negative values, negative zero, fractions, exponents, and values at and just past the
    // unsigned and signed 64-bit limits.
    static constexpr const char* kNumbers[] = {"0", "7", "7", "-1", "-0", "1.5", "2e3", "18446744073709551615",
                                                "18446744073709551616", "9223372036854775808", "1E1", "40"};
    static constexpr char kInserted[] = "{}[]\",:x\xff";  // its closing NUL too

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    template <class T, std::size_t N>
    const T& any(const T (&list)[N]) {
        return list[pick(static_cast<int>(N))];
    }
    // One time in four this is a suffix of " \n\t\r" from a random start, so one to four blank
    // characters.
    std::string space() { return pick(4) == 0 ? std::string(" \n\t\r").substr(static_cast<std::size_t>(pick(4))) : ""; }

    template <std::size_t N, class Member>
    std::string object(const char* const (&keys)[N], Member member) {
        std::string out = "{";
        // The count is 0 to 3, plus 1 three times in four, so 0 to 4 members. An empty object
        // comes one time in sixteen, and keys may repeat.
        for (int i = 0, n = pick(4) + (pick(4) == 0 ? 0 : 1); i < n; ++i) {
            const std::string key = any(keys);
            out += (i ? "," : "") + space() + "\"" + key + "\"" + space() + ":" + space() + member(key);
        }
        return out + "}";
    }

    std::string name() { return "\"" + std::string(any(kNames)) + "\""; }

    std::string scalar() {
        switch (pick(5)) {
            case 0: return "null";
            case 1: return pick(2) ? "true" : "false";
            case 2: return name();
            default: return any(kNumbers);
        }
    }

    // Past depth 3, and two times in three at any depth, a scalar comes out. Otherwise the result
    // is an array or object of up to two values, with object keys taken from the sibling keys.
    std::string value(int depth) {
        if (depth > 3 || pick(3)) return scalar();
        const bool array = pick(2) == 0;
        std::string out = array ? "[" : "{";
        for (int i = 0, n = pick(3); i < n; ++i) {
            if (i) out += ",";
            if (!array) out += "\"" + std::string(any(kSiblingKeys)) + "\":";
            out += value(depth + 1);
        }
        return out + (array ? "]" : "}");
    }

    // error is a name half the time. x is any value. siblings is an array of up to five siblings,
    // except one time in five, when it is any value.
    std::string top_member(std::string_view key) {
        if (key == "error") return pick(2) ? name() : value(1);
        if (key == "x" || pick(5) == 0) return value(1);
        std::string out = "[";
        for (int i = 0, n = pick(6); i < n; ++i) out += std::string(i ? "," : "") + sibling();
        return out + "]";
    }

    // One sibling in six is any value. Otherwise each member has the kind the listing reads,
    // except one member in five, which is any value.
    std::string sibling() {
        if (pick(6) == 0) return value(2);
        return object(kSiblingKeys, [&](std::string_view key) {
            if (pick(5) == 0) return value(3);
            if (key == "rfilename") return name();
            if (key == "size") return std::string(any(kNumbers));
            if (key == "lfs") {
                return object(kLfsKeys, [&](std::string_view) { return pick(4) ? any(kNumbers) : value(4); });
            }
            return value(3);
        });
    }

    // Cuts the text at a random byte, deletes one byte or inserts one from kInserted. This can
    // give a broken reply or another valid one.
    std::string mutated(std::string text) {
        if (text.empty()) return "{";
        const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(text.size())));
        switch (pick(3)) {
            case 0: return text.substr(0, at);
            case 1: return text.erase(at, 1);
            default: return text.insert(at, 1, any(kInserted));
        }
    }

    std::mt19937 random_;  // a fixed seed: the same replies on every run
};

TEST(RepoListingStream, AnswersAsTheTreeDoesForManyMadeReplies) {
    ScopedEnv env("QVK_MIRROR_HOST", "m.test");
    ReplyMaker maker(20260401);
    for (int i = 0; i < kMadeReplies; ++i) {
        const std::string reply = maker.reply();
        expect_as_tree(reply, reply);
        // The first mismatch ends the loop, so one fault does not repeat through thousands of
        // failures.
        if (HasFailure()) break;
    }
}

// A reply with count copies of element in siblings, followed by after, which by default closes the
// object.
std::string siblings_reply(std::size_t count, std::string_view element, std::string_view after = "}") {
    std::string out = R"({"id":"o/n","siblings":[)";
    for (std::size_t i = 0; i < count; ++i) out.append(i ? "," : "").append(element);
    return out.append("]").append(after);
}

// Siblings that are no files are cheap to read and count all the same.
TEST(RepoListingFromReply, ListsAHundredThousandSiblingsAndRefusesOneMore) {
    ScopedEnv env("QVK_MIRROR_HOST", "m.test");
    const std::string file = R"({"rfilename":"f.bin","size":1})";
    // One file followed by 99 999 zeros makes exactly 100 000 siblings, the largest accepted
    // count; the zeros are skipped as no files.
    std::string one_file_of_many = R"({"siblings":[)" + file;
    for (int i = 1; i < 100000; ++i) one_file_of_many += ",0";
    EXPECT_EQ(dump_json(repo_listing_from_reply(kRepo, one_file_of_many + "]}")),
              R"({"count":1,"files":[{"name":"f.bin","size":1,"url":"https://m.test/o/n/resolve/main/f.bin"}],"ok":true,"repo":"o/n"})");
    // Only the head of an answer: a listing of them all would flood the failure message.
    EXPECT_EQ(dump_json(repo_listing_from_reply(kRepo, siblings_reply(100001, file))).substr(0, 300), kTooManyAnswer);
}

struct LimitCase {
    const char* name;
    std::string reply;
    ModelInfo::Reading reading;
    std::size_t files;
};

// With a limit of 3, a fourth value directly in siblings stops the read at TooManySiblings and
// keeps the files seen before it. Values that are no files count too, and text after the stop is
// never parsed. A repeated siblings member starts its count again, and its files replace the
// earlier ones. Values inside nested arrays do not count.
TEST(ReadModelInfo, StopsAsSoonAsSiblingsHoldMoreValuesThanTheLimit) {
    constexpr std::size_t kLimit = 3;
    const std::string f = R"({"rfilename":"f"})";
    const LimitCase cases[] = {
        {"at_the_limit", siblings_reply(3, f), ModelInfo::Reading::Read, 3},
        {"one_more", siblings_reply(4, f), ModelInfo::Reading::TooManySiblings, 3},
        {"values_that_are_no_files_count", siblings_reply(4, "null"), ModelInfo::Reading::TooManySiblings, 0},
        {"nothing_after_the_limit_is_read", siblings_reply(4, f, "} not JSON"), ModelInfo::Reading::TooManySiblings, 3},
        {"a_later_siblings_starts_again", R"({"siblings":[)" + f + "," + f + R"(],"siblings":[)" + f + "," + f + "]}",
         ModelInfo::Reading::Read, 2},
        {"values_deeper_down_do_not_count", siblings_reply(1, "[1,2,3,4]", R"(,"x":[1,2,3,4]})"), ModelInfo::Reading::Read, 0},
    };
    for (const auto& c : cases) {
        const ModelInfo info = read_model_info(c.reply, kLimit);
        EXPECT_EQ(info.reading, c.reading) << c.name;
        EXPECT_EQ(info.files.size(), c.files) << c.name;
    }
}

}  // namespace
}  // namespace qvk
