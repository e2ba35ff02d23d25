#pragma once
// Environment changes that last for one test. Set them before any thread of the test starts
// a program, so no spawn reads the environment while it changes.
#include <cstdlib>
#include <optional>
#include <string>

namespace qvk::test {

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(std::optional<std::string> value) { apply(value); }

private:
    void apply(const std::optional<std::string>& value) {
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> old_;
};

// PATH with dir searched first.
inline std::string path_with_first(const std::string& dir) {
    const char* path = std::getenv("PATH");
    return dir + ":" + (path ? path : "/usr/bin:/bin");
}

inline const std::string kFakeBin = std::string(QVK_FIXTURE_DIR) + "/bin";
inline const std::string kActionBin = std::string(QVK_FIXTURE_DIR) + "/action-bin";

}  // namespace qvk::test
