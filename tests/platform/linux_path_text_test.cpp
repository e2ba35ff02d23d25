// Linux path rules: "/" is the one separator.
#include <gtest/gtest.h>

#include "platform/path.h"

namespace qvk::platform {
namespace {

TEST(FolderOf, UpToAndWithTheLastSlash) {
    EXPECT_EQ(folder_of("data/users.json"), "data/");
    EXPECT_EQ(folder_of("/srv/models/a/b.gguf"), "/srv/models/a/");
    EXPECT_EQ(folder_of("users.json"), "");
    EXPECT_EQ(folder_of("data/"), "data/");
    EXPECT_EQ(path_beside("data/users.json", "初始口令.txt"), "data/初始口令.txt");
    EXPECT_EQ(path_beside("users.json", "初始口令.txt"), "初始口令.txt");
}

}  // namespace
}  // namespace qvk::platform
