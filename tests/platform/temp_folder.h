#pragma once
// A fresh folder under the system's temporary folder for the platform tests, removed with
// everything in it. Paths are UTF-8 texts, as the platform layer takes them.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/file.h"
#include "platform/random.h"

namespace qvk::platform::test {

inline std::string utf8_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::filesystem::path native_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

class TempFolder {
public:
    TempFolder() {
        std::string name = "qvk-";
        for (const unsigned char byte : secure_random_bytes(8)) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", byte);
            name += hex;
        }
        path_ = utf8_path(std::filesystem::temp_directory_path() / name);
        // A folder that is not there fails the test at its first write.
        (void)create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(native_path(path_), ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    // The folder's path joined with a relative UTF-8 path, in the system's own separators.
    std::string operator/(const std::string& relative) const {
        return utf8_path((native_path(path_) / native_path(relative)).make_preferred());
    }

private:
    std::string path_;
};

}  // namespace qvk::platform::test
