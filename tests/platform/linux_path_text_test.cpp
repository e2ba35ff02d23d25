// Linux path rules: "/" is the one separator.
#include <gtest/gtest.h>

#include <utility>

#include "platform/path.h"

namespace qvk::platform {
namespace {

// folder_of keeps everything up to and including the last "/". With no "/" it gives an empty
// string, and a path that ends in "/" is its own folder.
TEST(FolderOf, UpToAndWithTheLastSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"data/users.json", "data/"}, {"/srv/models/a/b.gguf", "/srv/models/a/"}, {"users.json", ""}, {"data/", "data/"},
    };
    for (const auto& [path, folder] : cases) EXPECT_EQ(folder_of(path), folder) << path;
    // path_beside places the name in the path's folder, so for a bare file name the result is the
    // name alone.
    EXPECT_EQ(path_beside("data/users.json", "初始口令.txt"), "data/初始口令.txt");
    EXPECT_EQ(path_beside("users.json", "初始口令.txt"), "初始口令.txt");
}

}  // namespace
}  // namespace qvk::platform
