// Windows path joining: a backslash between folder and name unless the folder already ends in a
// separator, is empty or is a bare drive.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/os_texts.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/url_argument.h"
#include "platform/windows/best_fit.h"

namespace qvk::platform {
namespace {

// Each case gives a folder, a name and the expected join. A bare drive such as "D:" is joined with
// no separator, so "D:" + "a.gguf" stays "D:a.gguf", relative to the current folder of drive D. A
// backslash there would make it "D:\a.gguf", a file at the drive's root.
TEST(WindowsPathText, JoinsWithBackslash) {
    struct Case {
        const char* dir;
        const char* name;
        const char* joined;
    };
    // A folder ending in either separator, "\" or "/", gets no second one. "D:x" is more than a
    // bare drive, so it gets a backslash. The name is appended unchanged: "sub/a.gguf" keeps its
    // forward slash, because join_path does not rewrite separators.
    const Case cases[] = {
        {"D:\\models", "a.gguf", "D:\\models\\a.gguf"},
        {"D:\\models\\", "a.gguf", "D:\\models\\a.gguf"},
        {"D:/models/", "a.gguf", "D:/models/a.gguf"},
        {"", "users.json", "users.json"},
        {"D:", "a.gguf", "D:a.gguf"},
        {"D:x", "a.gguf", "D:x\\a.gguf"},
        {"C:\\数据", "初始口令.txt", "C:\\数据\\初始口令.txt"},
        {"models", "sub/a.gguf", "models\\sub/a.gguf"},
    };
    // Streaming the folder and the name into the failure message names the failing case.
    for (const auto& c : cases) EXPECT_EQ(join_path(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

// folder_of keeps the last separator of either kind, so its result joins straight onto a name. A
// drive-relative path yields its bare drive, and a path with no separator yields "", which
// join_path treats as no folder. path_beside takes the folder of its first argument and adds the
// second.
TEST(WindowsPathText, FolderOfTakesEitherSeparator) {
    EXPECT_EQ(folder_of("C:\\数据\\users.json"), "C:\\数据\\");
    EXPECT_EQ(folder_of("models\\sub/a.gguf"), "models\\sub/");
    EXPECT_EQ(folder_of("D:users.json"), "D:");
    EXPECT_EQ(folder_of("users.json"), "");
    EXPECT_EQ(path_beside("C:\\数据\\users.json", "初始口令.txt"), "C:\\数据\\初始口令.txt");
}

// Names Windows reads as devices, streams or wildcards, or whose trailing dots and blanks it drops.
TEST(WindowsPathText, PlainNameComponentRefusesWhatWindowsReadsSpecially) {
    // The second member of each pair is the expected verdict: true means plain. Device names are
    // matched, in any case, on the part before the first dot: "nul.gguf" and "NUL.tar.gz" are
    // refused, while "x.nul", "CONSOLE", "COM10" and "COMA.bin" pass. COM and LPT are refused with
    // a digit 0 to 9 or a superscript digit. Trailing dots and blanks are refused, so "con .txt"
    // counts as "con". A colon (stream) and the characters * | < > ? " are refused. Inner or
    // leading dots and "" pass.
    const std::pair<const char*, bool> cases[] = {
        {"model.gguf", true},    {"模型.gguf", true},       {"a b.gguf", true},     {"", true},
        {"CONSOLE", true},       {"COM10", true},           {"LPT", true},          {"COMA.bin", true},
        {"nul-x.gguf", true},    {"x.nul", true},           {"a..b", true},         {".hidden", true},
        {"CON", false},          {"con", false},            {"nul.gguf", false},    {"NUL.tar.gz", false},
        {"PRN", false},          {"aux.txt", false},        {"COM1.bin", false},    {"com0", false},
        {"LPT9", false},         {"lpt5.gguf", false},      {"COM\u00b9.bin", false}, {"LPT\u00b3", false},
        {"CONIN$", false},       {"conout$", false},        {"CONOUT$.txt", false}, {"con .txt", false},
        {"NUL ", false},         {"CON.", false},           {"a.gguf.", false},     {"a.gguf ", false},
        {"...", false},          {"a.gguf:evil", false},    {"a*b.gguf", false},    {"a|b.gguf", false},
        {"a<b", false},          {"a>b", false},            {"a?b", false},         {"a\"b", false},
    };
    for (const auto& [name, plain] : cases) EXPECT_EQ(plain_name_component(name), plain) << name;
}

// An engine whose entry point is main gets its arguments converted to the ANSI code page with
// best fit: "．．＼users.json" arrives as "..\users.json".
TEST(WindowsPathText, LookAlikesThatBestFitTurnsIntoAsciiAreNoPlainNames) {
    // gives_ascii says whether best-fit conversion to that code page turns a non-ASCII character
    // into an ASCII byte. A name that is all ASCII gives false. So does the default "?" for a
    // character with no mapping, such as 模型 in 1252. ¥ in code page 932 becomes the byte Windows
    // reads as a backslash. UTF-8 converts exactly and never gives ASCII.
    const struct {
        const char* name;
        UINT code_page;
        bool gives_ascii;
    } cases[] = {
        {"\uFF0E\uFF0E\uFF3Cusers.json", 1252, true},  // ．．＼
        {"a\u2216b", 1252, true},                        // ∖
        {"a\uFF02b", 1252, true},                        // ＂
        {"a\u02BAb", 1252, true},                        // ʺ
        {"a\uFF1Ab", 1252, true},                        // ：
        {"\u00A5users.json", 932, true},                 // ¥ is "\" in Shift JIS
        {"\u00A5users.json", 1252, false},               // and itself in 1252
        {"caf\u00E9.gguf", 1252, false},                 // é is in 1252
        {"\u6A21\u578B.gguf", 1252, false},             // 模型: no mapping, the default "?"
        {"\u6A21\u578B.gguf", 936, false},              // two bytes each in GBK
        {"\U0001F642.gguf", 1252, false},                // 🙂
        {"model.gguf", 1252, false},
        {"\uFF0E\uFF3C", CP_UTF8, false},               // UTF-8 converts exactly
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows::best_fit_gives_ascii(c.name, c.code_page), c.gives_ascii) << c.name << " in " << c.code_page;
        // plain_name_component is checked only for the code page this process actually uses,
        // because that is the conversion an engine's main receives. For that page it must refuse
        // exactly the names whose best fit gives ASCII.
        if (c.code_page == GetACP()) {
            EXPECT_EQ(plain_name_component(c.name), !c.gives_ascii) << c.name;
        }
    }
}

// The URL an engine gets on its command line is plain printable ASCII without blanks or quotes.
TEST(WindowsPathText, UrlArgumentPercentEncodesWhatTheAnsiCodePageWouldTurn) {
    // Each non-ASCII character is encoded as its UTF-8 bytes, so "．" becomes "%EF%BC%8E". Blanks,
    // tabs and both kinds of quote are encoded too. An existing escape such as "%5C" is not
    // encoded again, and ? & = [ ] pass unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/resolve/main/\uFF0E\uFF0E\uFF3Cusers.json",
         "https://h/resolve/main/%EF%BC%8E%EF%BC%8E%EF%BC%BCusers.json"},
        {"https://h/a\uFF02 -o x", "https://h/a%EF%BC%82%20-o%20x"},
        {"https://h/\"q\"/'s'\t", "https://h/%22q%22/%27s%27%09"},
        {"https://h/\u6A21\u578B.gguf?x=%5C&y=[1]", "https://h/%E6%A8%A1%E5%9E%8B.gguf?x=%5C&y=[1]"},
        {"https://h/plain-Q4_K_M.gguf?download=true", "https://h/plain-Q4_K_M.gguf?download=true"},
    };
    for (const auto& [url, encoded] : cases) EXPECT_EQ(url_argument(url), encoded) << url;
}

// Case is ignored, for ASCII letters as well as inside "C:\Data". Trailing dots and blanks are
// dropped, so "users.json. ." matches "users.json". A leading blank, or a blank before the
// extension, is not trailing and keeps two names different.
TEST(WindowsPathText, SameFileNameIgnoresCaseAndTrailingDotsAndBlanks) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"users.json", "users.json", true},   {"USERS.JSON", "users.json", true},
        {"users.json. .", "users.json", true}, {"Token.TXT ", "token.txt", true},
        {"初始口令.TXT", "初始口令.txt", true},   {"C:\\Data", "c:\\data", true},
        {"users.jso", "users.json", false},    {"users.json.bak", "users.json", false},
        {" users.json", "users.json", false},  {"初始口令.txt", "初始口令 .txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_file_name(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// The restart advice is written in the Windows command prompt's set syntax. The shell-script check
// is expected to be false here.
TEST(WindowsPathText, WindowsAdviceAndRefusal) {
    EXPECT_EQ(other_port_advice(), "    set QVK_PORT=8095\n    qvk-panel.exe\n");
    EXPECT_EQ(no_engine_text(), "找不到 aria2c 或 curl。Windows 10 以上自带 curl.exe，请确认 PATH");
    EXPECT_FALSE(runs_shell_scripts());
}

}  // namespace
}  // namespace qvk::platform
