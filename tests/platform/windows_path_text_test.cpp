// Windows path joining: a backslash between folder and name unless the folder already ends in a
// separator, is empty or is a bare drive.
#include <gtest/gtest.h>

#include "platform/os_texts.h"

namespace qvk::platform {
namespace {

TEST(WindowsPathText, JoinsWithBackslash) {
    struct Case {
        const char* dir;
        const char* name;
        const char* joined;
    };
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
    for (const auto& c : cases) EXPECT_EQ(join_path(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

TEST(WindowsPathText, FolderOfTakesEitherSeparator) {
    EXPECT_EQ(folder_of("C:\\数据\\users.json"), "C:\\数据\\");
    EXPECT_EQ(folder_of("models\\sub/a.gguf"), "models\\sub/");
    EXPECT_EQ(folder_of("D:users.json"), "D:");
    EXPECT_EQ(folder_of("users.json"), "");
    EXPECT_EQ(path_beside("C:\\数据\\users.json", "初始口令.txt"), "C:\\数据\\初始口令.txt");
}

TEST(WindowsPathText, WindowsAdviceAndRefusal) {
    EXPECT_EQ(other_port_advice(), "    set QVK_PORT=8095\n    qvk-panel.exe\n");
    EXPECT_EQ(no_engine_text(), "找不到 aria2c 或 curl。Windows 10 以上自带 curl.exe，请确认 PATH");
    EXPECT_FALSE(runs_shell_scripts());
}

}  // namespace
}  // namespace qvk::platform
