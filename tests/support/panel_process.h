#pragma once
// build/qvk-panel as a child process: its own working directory, chosen environment
// variables on top of the test's, standard error collected. Killed when destroyed.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace qvk::test {

struct PanelOptions {
    PanelOptions(std::string dir, std::map<std::string, std::optional<std::string>> vars = {})
        : working_dir(std::move(dir)), env(std::move(vars)) {}
    std::string working_dir;
    std::map<std::string, std::optional<std::string>> env;  // nullopt unsets a variable
    std::string binary = QVK_PANEL_BINARY;
    std::vector<std::string> args;
};

class PanelProcess {
public:
    explicit PanelProcess(PanelOptions options);
    ~PanelProcess();
    PanelProcess(const PanelProcess&) = delete;
    PanelProcess& operator=(const PanelProcess&) = delete;

    // Waits until standard error holds text; false on time-out or when the process ended first.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the process to end; its exit code (128 + N for signal N), nullopt on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string log() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int err_fd_ = -1;
    std::optional<int> exit_code_;
    mutable std::mutex mutex_;
    std::string log_;
    bool eof_ = false;
    std::thread reader_;
};

// Starts qvk-panel on a free port with QVK_PORT (and the given variables) and waits for its
// "listening" line; throws when it does not come.
struct RunningPanel {
    std::uint16_t port = 0;
    std::unique_ptr<PanelProcess> process;
};
RunningPanel start_panel(PanelOptions options);
RunningPanel start_panel(const std::string& working_dir, std::map<std::string, std::optional<std::string>> env = {});

}  // namespace qvk::test
