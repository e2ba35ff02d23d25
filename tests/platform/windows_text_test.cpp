// UTF-8 inside, UTF-16 at the Windows calls, and Windows error codes as text.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>

#include "platform/windows/error.h"
#include "platform/windows/wide.h"

namespace qvk::platform::windows {
namespace {

// The cases include an empty text and a 3-byte text with a NUL inside, so conversion must go by
// size, not by a terminator. 🙂 becomes the surrogate pair D83D DE42.
TEST(WideText, RoundTrips) {
    const std::string texts[] = {"", "C:\\Users\\qvk\\初始口令.txt", "straße 🙂", std::string("a\0b", 3)};
    for (const auto& text : texts) EXPECT_EQ(to_utf8(to_wide(text)), text);
    EXPECT_EQ(to_wide("初始"), L"\u521D\u59CB");
    EXPECT_EQ(to_wide("🙂"), L"\xD83D\xDE42");
}

TEST(WideText, InvalidUtf8BecomesReplacementCharacters) {
    // The lone byte FF and the cut-short sequence E4 BD each become one U+FFFD.
    EXPECT_EQ(to_wide("a\xff" "b\xe4\xbd"), L"a\uFFFDb\uFFFD");
}

TEST(WideText, LoneSurrogateHasNoUtf8) {
    const wchar_t lone[] = {L'a', 0xDC00, 0};
    // A low surrogate with no high one before it has no UTF-8 form, so the result is nullopt.
    EXPECT_EQ(to_utf8(lone), std::nullopt);
}

TEST(ErrorText, SystemTextThenTheCode) {
    const std::string text = error_text(ERROR_FILE_NOT_FOUND);
    const std::string suffix = " (os error 2)";
    ASSERT_GT(text.size(), suffix.size()) << text;
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    // The system message's own trailing full stop must not stand before the code.
    EXPECT_EQ(text.find(". (os error"), std::string::npos) << text;
}

TEST(ErrorText, CodeAloneWhereWindowsHasNoText) {
    const std::string text = error_text(WSAEADDRINUSE);
    const std::string code = "os error 10048";
    EXPECT_TRUE(text == code || text.ends_with(" (" + code + ")")) << text;
    // A code with no system text comes out in decimal alone: 0x2000ABCD is 536914893.
    EXPECT_EQ(error_text(0x2000ABCD), "os error 536914893");
}

}  // namespace
}  // namespace qvk::platform::windows
