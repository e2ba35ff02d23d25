/*
 * Runs the panel binary as a child with posix_spawn, with standard input and output on /dev/null
 * and standard error fed into a pipe that a reader thread drains into log_ under mutex_.
 * wait_for_log and wait_exit poll that shared state. The destructor kills and reaps a child whose
 * exit was never seen, then joins the reader. start_panel puts the child on a fresh port and tries
 * up to five times until its listening line appears.
 */
#include "support/panel_process.h"

#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/poll.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qvk::test {
namespace {

constexpr std::chrono::milliseconds kPollPause{10};

}  // namespace

PanelProcess::PanelProcess(PanelOptions options) {
    std::map<std::string, std::string> env;
    // The child's environment starts as a copy of this process's; entries without "=" are dropped.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Given variables override inherited ones, and a nullopt value removes the name. The std::map
    // keeps keys unique and sorted.
    for (const auto& [k, v] : options.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    // Both ends are close-on-exec; dup2 onto fd 2 gives the child a copy without that flag, so
    // only its standard error stays open across exec.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
    std::vector<char*> argv{options.binary.data()};
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number rather than setting errno, hence strerror(rc).
    int rc = posix_spawn(&pid_, options.binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error(std::string("cannot start qvk-panel: ") + std::strerror(rc));
    }
    err_fd_ = pipe_fds[0];
    // Once the parent's write end is closed, read returns 0 only after every write end held by the
    // child is closed; eof_ then tells waiters that no more output will come.
    reader_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(err_fd_, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            log_.append(buf, static_cast<std::size_t>(n));
        }
        std::lock_guard lock(mutex_);
        eof_ = true;
    });
}

PanelProcess::~PanelProcess() {
    // Without a recorded exit the child may still run: SIGKILL, then waitpid reaps it so it does
    // not remain a zombie.
    if (!exit_code_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    ::close(err_fd_);
}

bool PanelProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) {
    bool found = false;
    poll_until([&] {
        std::lock_guard lock(mutex_);
        found = log_.find(text) != std::string::npos;
        // Stops early at end of output, so a child that died without the text gives false quickly
        // instead of waiting out the timeout.
        return found || eof_;
    }, timeout, kPollPause);
    return found;
}

std::optional<int> PanelProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    poll_until([&] {
        int status = 0;
        // WNOHANG gives 0 while the child runs and -1 on error; both keep polling.
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // A child killed by signal N maps to 128 + N, e.g. SIGKILL (9) gives 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }, timeout, kPollPause);
    // After the exit, joining the reader makes a later log() hold everything the reader took from
    // the pipe.
    if (exit_code_ && reader_.joinable()) reader_.join();
    return exit_code_;
}

std::string PanelProcess::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

RunningPanel start_panel(PanelOptions options) {
    // The port from free_port can be taken before the child binds it, so each failed attempt drops
    // its RunningPanel (killing that child) and tries a new port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        RunningPanel running;
        running.port = free_port();
        PanelOptions attempt_options = options;
        // emplace keeps any value the caller already gave for these names; unset QVK_BIND and
        // QVK_HOST keep inherited values out of the child.
        attempt_options.env.emplace("QVK_PORT", std::to_string(running.port));
        attempt_options.env.emplace("QVK_BIND", std::nullopt);
        attempt_options.env.emplace("QVK_HOST", std::nullopt);
        running.process = std::make_unique<PanelProcess>(std::move(attempt_options));
        if (running.process->wait_for_log("[http] listening on")) return running;
    }
    throw std::runtime_error("qvk-panel did not start listening");
}

RunningPanel start_panel(const std::string& working_dir, std::map<std::string, std::optional<std::string>> env) {
    return start_panel(PanelOptions{working_dir, std::move(env)});
}

}  // namespace qvk::test
