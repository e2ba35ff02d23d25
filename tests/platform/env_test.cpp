// Environment variables through the platform layer: UTF-8 in and out, whatever the system keeps.
#include <gtest/gtest.h>

#include "platform/env.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace qvk::platform {
namespace {

TEST(Env, ValuesRoundTrip) {
    const std::string values[] = {
        "plain",
        "",
        "D:\\模型\\初始口令.txt",
        "straße ſ é 🙂",
        std::string(5000, 'x') + "尾",
    };
    for (const auto& value : values) {
        // set_env gives nullopt on success and an error text otherwise. ASSERT stops at the first
        // refusal, so get_env is never checked against a stale value. The empty value must read
        // back as empty, not as unset.
        ASSERT_EQ(set_env("QVK_TEST_VALUE", value), std::nullopt);
        EXPECT_EQ(get_env("QVK_TEST_VALUE"), value);
    }
}

TEST(Env, NamesMayBeNonAscii) {
    ASSERT_EQ(set_env("QVK_变量", "值"), std::nullopt);
    EXPECT_EQ(get_env("QVK_变量"), "值");
}

// Neither system takes "=" inside a name.
TEST(Env, RefusedNameGivesTheSystemsError) {
    // The check asks only for the system's error marker, so the message wording may differ between
    // systems.
    const std::optional<std::string> error = set_env("QVK_TEST=VALUE", "x");
    ASSERT_NE(error, std::nullopt);
    EXPECT_NE(error->find(" (os error "), std::string::npos) << *error;
}

TEST(Env, UnsetIsNullopt) { EXPECT_EQ(get_env("QVK_TEST_NEVER_SET"), std::nullopt); }

TEST(Env, ValueThatIsNotUnicodeCountsAsUnset) {
#ifdef _WIN32
    // 0xD800 is a high surrogate with no low one after it, which UTF-16 cannot turn into UTF-8;
    // the final zero ends the string.
    const wchar_t lone_surrogate[] = {L'a', 0xD800, L'b', 0};
    ASSERT_TRUE(SetEnvironmentVariableW(L"QVK_TEST_BROKEN", lone_surrogate));
#else
    // A 0xff byte never occurs in valid UTF-8. Splitting the literal keeps "b" from being read as
    // a further hex digit.
    ASSERT_EQ(::setenv("QVK_TEST_BROKEN", "a\xff" "b", 1), 0);
#endif
    // Such a value is reported as nullopt, the same as a variable that was never set.
    EXPECT_EQ(get_env("QVK_TEST_BROKEN"), std::nullopt);
}

}  // namespace
}  // namespace qvk::platform
