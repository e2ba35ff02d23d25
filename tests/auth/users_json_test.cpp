// users.json: both forms, the rules they share, and what load_users does with each file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "auth/first_run_support.h"
#include "panel/auth.h"
#include "support/print_case.h"
#include "support/temp_dir.h"

namespace qvk {

// These are defined in namespace qvk so that argument-dependent lookup finds them when EXPECT_EQ
// compares and prints vectors of User. Two users are equal when their name and pass_hash match.
bool operator==(const User& a, const User& b) { return a.name == b.name && a.pass_hash == b.pass_hash; }
void PrintTo(const User& u, std::ostream* os) { *os << "{" << u.name << ", " << u.pass_hash << "}"; }

namespace {

using Users = std::vector<User>;
using test::password_in;
using test::PrintTo;

// text is a std::string so cases can be built by concatenation, such as kBom + kOneUser, and can
// hold any bytes.
struct UsersCase {
    const char* name;
    std::string text;
    std::optional<Users> expected;  // nullopt: both forms fail
};

class UsersJson : public ::testing::TestWithParam<UsersCase> {};

// read_users_json returns nullopt when neither form reads the text. Otherwise it returns the
// accounts in file order.
TEST_P(UsersJson, ReadsAsExpected) {
    EXPECT_EQ(read_users_json(GetParam().text), GetParam().expected);
}

// kBom is the three-byte UTF-8 byte order mark.
const std::string kBom = "\xEF\xBB\xBF";
const std::string kOneUser = R"([{"name":"a","pass_hash":"h"}])";
// In the new-user form, username, salt and hash become one User whose pass_hash joins salt and
// hash with a colon. For example, salt "s" and hash "h" give "s:h".
const std::string kOneNewUser = R"([{"username":"a","salt":"s","hash":"h"}])";

// The cases set these rules. Every element must read in one form: an object or a two-string array
// in the user form, or an object or a three-string array in the new-user form. One bad element
// fails the whole file. A member named twice fails, even when spelled through an escape. Only
// space, tab, CR and LF may surround the single top-level array. "[]" gives no accounts, which is
// not a failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsersJson,
    ::testing::Values(
        UsersCase{"user_form", kOneUser, Users{{"a", "h"}}},
        UsersCase{"new_user_form_joins_salt_and_hash", kOneNewUser, Users{{"a", "s:h"}}},
        UsersCase{"same_name_twice_keeps_both_in_file_order",
                  R"([{"name":"a","pass_hash":"1"},{"name":"a","pass_hash":"2"}])", Users{{"a", "1"}, {"a", "2"}}},
        UsersCase{"escapes_decoded", R"([{"name":"\u00e9\n","pass_hash":"\"x\""}])", Users{{"\xC3\xA9\n", "\"x\""}}},
        UsersCase{"extra_number_member_skipped", R"([{"name":"a","role":1,"pass_hash":"h"}])", Users{{"a", "h"}}},
        UsersCase{"extra_nested_member_skipped",
                  R"([{"role":{"name":1,"x":[{"pass_hash":2}]},"name":"a","pass_hash":"h"}])", Users{{"a", "h"}}},
        UsersCase{"user_form_members_skipped_in_new_user_form",
                  R"([{"username":"a","salt":"s","hash":"h","name":"n"}])", Users{{"a", "s:h"}}},
        UsersCase{"missing_pass_hash_fails_both", R"([{"name":"a"}])", std::nullopt},
        UsersCase{"number_name_fails_both", R"([{"name":1,"pass_hash":"h"}])", std::nullopt},
        UsersCase{"null_hash_fails_both", R"([{"username":"a","salt":"s","hash":null}])", std::nullopt},
        UsersCase{"mixed_forms_fail_both", R"([{"name":"a","pass_hash":"h"},{"username":"b","salt":"s","hash":"h"}])",
                  std::nullopt},
        UsersCase{"one_bad_element_fails_the_whole_form", R"([{"name":"a","pass_hash":"h"},{"name":"b"}])",
                  std::nullopt},
        UsersCase{"nested_pair_is_a_user", R"([["a","x"]])", Users{{"a", "x"}}},
        UsersCase{"nested_triple_is_a_new_user", R"([["a","s","h"]])", Users{{"a", "s:h"}}},
        UsersCase{"nested_single_fails", R"([["a"]])", std::nullopt},
        UsersCase{"nested_four_strings_fail", R"([["a","b","c","d"]])", std::nullopt},
        UsersCase{"nested_non_string_fails", R"([["a",["x"]]])", std::nullopt},
        UsersCase{"nested_pair_and_object_mix", R"([["a","x"],{"name":"b","pass_hash":"y"}])",
                  Users{{"a", "x"}, {"b", "y"}}},
        UsersCase{"member_named_twice_fails_not_last_wins", R"([{"name":"a","name":"b","pass_hash":"h"}])",
                  std::nullopt},
        UsersCase{"member_named_twice_through_escape_fails", R"([{"name":"a","na\u006de":"b","pass_hash":"h"}])",
                  std::nullopt},
        UsersCase{"new_user_member_named_twice_fails", R"([{"username":"a","salt":"s","salt":"t","hash":"h"}])",
                  std::nullopt},
        UsersCase{"other_member_named_twice_fails", R"([{"name":"a","pass_hash":"h","role":1,"role":2}])",
                  std::nullopt},
        UsersCase{"byte_order_mark_fails_user_form", kBom + kOneUser, std::nullopt},
        UsersCase{"byte_order_mark_fails_new_user_form", kBom + kOneNewUser, std::nullopt},
        UsersCase{"json_white_space_around", " \t\r\n" + kOneUser + "\n \t\r", Users{{"a", "h"}}},
        UsersCase{"trailing_line_feed", kOneUser + "\n", Users{{"a", "h"}}},
        UsersCase{"trailing_text_fails", kOneUser + "x", std::nullopt},
        UsersCase{"second_value_fails", kOneUser + "[]", std::nullopt},
        UsersCase{"trailing_form_feed_is_not_json_white_space", kOneUser + "\f", std::nullopt},
        UsersCase{"leading_no_break_space_fails", "\xC2\xA0" + kOneUser, std::nullopt},
        UsersCase{"comment_fails", "[/* none */]", std::nullopt},
        UsersCase{"empty_text_fails", "", std::nullopt},
        UsersCase{"blank_text_fails", "  \n\t", std::nullopt},
        UsersCase{"empty_array_gives_no_accounts", "[]", Users{}},
        UsersCase{"object_at_top_fails", R"({"name":"a","pass_hash":"h"})", std::nullopt},
        UsersCase{"string_at_top_fails", R"("a")", std::nullopt},
        UsersCase{"scalar_element_fails", R"([{"name":"a","pass_hash":"h"},1])", std::nullopt},
        UsersCase{"null_element_fails", "[null]", std::nullopt},
        UsersCase{"unclosed_array_fails", R"([{"name":"a","pass_hash":"h"})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// load_users on a file that exists: what it returns and what it prints.
struct LoadCase {
    // bytes are written to the file unchanged. log is the exact text expected on stderr.
    const char* name;
    std::string bytes;
    Users expected;
    std::string log;
};

class LoadExistingUsers : public ::testing::TestWithParam<LoadCase> {};

// This is the exact line load_users prints when an existing users.json cannot be read, ending in a
// newline.
constexpr const char* kParseFailureLine = "[auth] users.json 解析失败\n";

// Even when reading fails, an existing file yields an empty list, keeps its bytes, and never
// starts a first run, since the note is never written.
TEST_P(LoadExistingUsers, ReadsLogsAndLeavesTheFileAlone) {
    const auto& c = GetParam();
    test::TempDir dir;
    test::write_file(dir / "users.json", c.bytes);

    ::testing::internal::CaptureStderr();
    Users users = load_users(dir / "users.json");
    std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(users, c.expected);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(test::read_file(dir / "users.json"), c.bytes);
    EXPECT_FALSE(std::filesystem::exists(dir / "初始口令.txt"));
}

// The byte \xE9 alone is not valid UTF-8, so these files fail to read. The file is kept as it was
// and the failure is logged.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadExistingUsers,
    ::testing::Values(LoadCase{"user_form", kOneUser, Users{{"a", "h"}}, ""},
                      LoadCase{"empty_array_logs_nothing", "[]", Users{}, ""},
                      LoadCase{"empty_file_is_a_parse_failure", "", Users{}, kParseFailureLine},
                      LoadCase{"blank_file_is_a_parse_failure", " \r\n", Users{}, kParseFailureLine},
                      LoadCase{"byte_order_mark_is_a_parse_failure", kBom + kOneUser, Users{}, kParseFailureLine},
                      LoadCase{"latin1_file_is_kept_and_reported",
                               "[{\"name\":\"caf\xE9\",\"pass_hash\":\"h\"}]", Users{}, kParseFailureLine},
                      LoadCase{"latin1_outside_strings_is_kept_and_reported", kOneUser + "\xA0", Users{},
                               kParseFailureLine}),
    [](const auto& info) { return std::string(info.param.name); });

// First run: a missing users.json.
class FirstRun : public ::testing::Test {
protected:
    // This is the whole expected note with the password put in, so the note can be compared byte
    // for byte.
    static std::string note_text(const std::string& password) {
        return "Quorvane · 管理员初始口令\n\n用户名：admin\n口令：" + password +
               "\n\n首次登录后请自行修改。\n此文件可删除。\n";
    }
    // perms::mask keeps only the permission bits, so the comparisons ignore any other bits of the
    // mode.
    static std::filesystem::perms mode_of(const std::filesystem::path& path) {
        return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
    }

    // Members are initialized in declaration order, and both paths are built from dir, so dir must
    // be declared first.
    test::TempDir dir;
    std::filesystem::path users_path = dir / "users.json";
    std::filesystem::path note_path = dir / "初始口令.txt";
};

// A missing users.json creates admin with a random password. The password is written to the note,
// and only its hex_digest goes into users.json.
TEST_F(FirstRun, CreatesTheAdministratorByteForByte) {
    ::testing::internal::CaptureStderr();
    Users users = load_users(users_path);
    std::string log = ::testing::internal::GetCapturedStderr();

    const std::string note = test::read_file(note_path);
    const std::string password = password_in(note);
    // The password is exactly 12 characters of lowercase hex.
    ASSERT_EQ(password.size(), 12u);
    EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos) << password;
    EXPECT_EQ(note, note_text(password));

    const std::string hash = hex_digest(password);
    EXPECT_EQ(users, (Users{{"admin", hash}}));
    const std::string written = test::read_file(users_path);
    EXPECT_EQ(written, R"([{"name":"admin","pass_hash":")" + hash + R"("}])");
    // The expected size is 97 bytes: 30 before the hash, 64 hex digits, and the closing three
    // characters. So the file has no trailing newline.
    EXPECT_EQ(written.size(), 97u);
    EXPECT_EQ(log, "[auth] 已创建管理员账号，初始口令见 " + note_path.string() + "\n");
}

TEST_F(FirstRun, BothFilesReadableByTheOwnerOnly) {
    ::testing::internal::CaptureStderr();
    load_users(users_path);
    ::testing::internal::GetCapturedStderr();
    using std::filesystem::perms;
    // Both the users file and the note are owner read and write only, that is, 0600.
    EXPECT_EQ(mode_of(users_path), perms::owner_read | perms::owner_write);
    EXPECT_EQ(mode_of(note_path), perms::owner_read | perms::owner_write);
}

// The old note is longer than the new one and world-readable. Afterwards it must hold exactly the
// new text, with no leftover tail, and have mode 0600.
TEST_F(FirstRun, NoteLeftWorldReadableByEarlierRunIsMadeOwnerOnly) {
    test::write_file(note_path, "old note, longer than the new one will be ................................ end\n");
    std::filesystem::permissions(note_path, std::filesystem::perms(0644));
    ::testing::internal::CaptureStderr();
    load_users(users_path);
    ::testing::internal::GetCapturedStderr();
    const std::string note = test::read_file(note_path);
    EXPECT_EQ(note, note_text(password_in(note)));
    EXPECT_EQ(mode_of(note_path), std::filesystem::perms(0600));
}

TEST_F(FirstRun, SecondLoadReadsTheCreatedFileAndCreatesNothing) {
    ::testing::internal::CaptureStderr();
    Users first = load_users(users_path);
    ::testing::internal::GetCapturedStderr();
    const std::string users_bytes = test::read_file(users_path);
    const std::string note_bytes = test::read_file(note_path);

    ::testing::internal::CaptureStderr();
    Users second = load_users(users_path);
    // The second load prints nothing, rewrites nothing and returns the same accounts.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(second, first);
    EXPECT_EQ(test::read_file(users_path), users_bytes);
    EXPECT_EQ(test::read_file(note_path), note_bytes);
}

// Without its note the administrator's password would be lost for good.
TEST_F(FirstRun, NoteThatCannotBeWrittenMeansNoAdministratorAndNoUsersJson) {
    // The parent directory does not exist, so the note cannot be written. load_users then gives up
    // before users.json.
    const auto missing_dir = dir / "not-there";
    ::testing::internal::CaptureStderr();
    Users users = load_users(missing_dir / "users.json");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(users.empty());
    EXPECT_EQ(log, "[auth] 无法写入初始口令文件 " + (missing_dir / "初始口令.txt").string() +
                       "：No such file or directory (os error 2)，未创建管理员账号，下次启动时再试\n");
    // load_users does not create a missing directory.
    EXPECT_FALSE(std::filesystem::exists(missing_dir));
}

// A write cut short by a kill leaves its temporary file; the next first run clears them away,
// but only files: a link or a folder of that name is not one of ours.
TEST_F(FirstRun, LeftoverTemporaryFilesOfBothFilesAreRemoved) {
    // Leftovers are named with a dot, the file's name, ".tmp-" and a number. The two regular files
    // here must be removed.
    test::write_file(dir / ".users.json.tmp-17", "[{\"na");
    test::write_file(dir / ".初始口令.txt.tmp-18", "Quorvane");
    // A directory and a link that fit the same pattern must survive. The link points at a path
    // that does not exist.
    std::filesystem::create_directory(dir / ".users.json.tmp-19");
    std::filesystem::create_symlink(dir / "elsewhere", dir / ".初始口令.txt.tmp-20");

    ::testing::internal::CaptureStderr();
    ASSERT_EQ(load_users(users_path).size(), 1u);
    ::testing::internal::GetCapturedStderr();

    std::vector<std::string> names;
    // The names are sorted so that the comparison does not depend on the order the directory is
    // listed in.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".users.json.tmp-19", ".初始口令.txt.tmp-20", "users.json", "初始口令.txt"}));
}

// Only a users.json that is not there at all makes a first run.
TEST_F(FirstRun, UsersJsonThatExistsButCannotBeReadIsAParseFailure) {
    // The path exists but is a directory, so there is no first run. The read fails, the directory
    // is left alone and no note is written.
    std::filesystem::create_directory(users_path);  // opens, but reading fails
    ::testing::internal::CaptureStderr();
    Users users = load_users(users_path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kParseFailureLine);
    EXPECT_TRUE(users.empty());
    EXPECT_TRUE(std::filesystem::is_directory(users_path));
    EXPECT_FALSE(std::filesystem::exists(note_path));
}

// Another user's link must not receive the administrator's password or its hash.
struct PlantedLinkCase {
    // file is the name at which the link is planted. target_bytes, when present, are written to
    // the link's target first.
    const char* name;
    const char* file;
    std::optional<std::string> target_bytes;  // nullopt: the link dangles
};

// PlantedLink inherits from FirstRun, so it reuses dir, users_path, note_path and mode_of, and
// adds a parameter.
class PlantedLink : public FirstRun, public ::testing::WithParamInterface<PlantedLinkCase> {};

TEST_P(PlantedLink, IsReplacedByARegularFileAndItsTargetKept) {
    const auto& c = GetParam();
    const auto target = dir / "elsewhere";
    if (c.target_bytes) test::write_file(target, *c.target_bytes);
    std::filesystem::create_symlink(target, dir / c.file);

    ::testing::internal::CaptureStderr();
    Users users = load_users(users_path);
    ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(users.size(), 1u);
    // For the dangling link the target must still be absent afterwards. For the note link the
    // target's bytes must stay unchanged.
    EXPECT_EQ(std::filesystem::exists(target), c.target_bytes.has_value());
    if (c.target_bytes) {
        EXPECT_EQ(test::read_file(target), *c.target_bytes);
    }
    for (const auto& written : {users_path, note_path}) {
        // symlink_status looks at the path itself rather than following it, so a link left in
        // place fails this check.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(written))) << written;
        EXPECT_EQ(mode_of(written), std::filesystem::perms(0600)) << written;
    }
    EXPECT_EQ(test::read_file(users_path).size(), 97u);
    // The password in the note must hash to the stored pass_hash, which shows both files were
    // written by the same run.
    EXPECT_EQ(hex_digest(password_in(test::read_file(note_path))), users[0].pass_hash);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedLink,
                         ::testing::Values(PlantedLinkCase{"dangling_link_at_users_json", "users.json", std::nullopt},
                                           PlantedLinkCase{"link_at_the_note", "初始口令.txt", "someone's file\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// hex_digest must give the known SHA-256 digests, in lowercase hex. The third check shows that a
// literal in the source is hashed as its UTF-8 bytes.
TEST(HexDigest, Sha256OfKnownTexts) {
    EXPECT_EQ(hex_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_digest("口令"), hex_digest("\xE5\x8F\xA3\xE4\xBB\xA4"));
}

TEST(HexEncode, TwoLowercaseDigitsPerByteHighHalfFirst) {
    // The length 5 is given explicitly because the data begins with a zero byte, which would
    // otherwise end the string at length 0. Byte 0x9a, for example, gives "9a".
    EXPECT_EQ(hex_encode(std::string("\x00\x0f\xf0\xff\x9a", 5)), "000ff0ff9a");
    // An empty input gives an empty string.
    EXPECT_EQ(hex_encode(""), "");
}

}  // namespace
}  // namespace qvk
