#include "platform/process.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/common/captured_output.h"
#include "platform/linux/errno_text.h"
#include "platform/linux/native.h"
#include "platform/thread.h"

extern char** environ;

namespace qvk::platform {
namespace {

constexpr std::chrono::microseconds kExitPollFirst{50};
constexpr std::chrono::microseconds kExitPollMax{5000};

// How often a gentle stop looks whether the group has gone.
constexpr auto kGroupPollInterval = std::chrono::milliseconds(100);
// The reaper and the escalation only wait and signal.
constexpr std::size_t kHelperStackBytes = 256 * 1024;

constexpr int kStillRunning = -2;

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int wait_for(pid_t pid, int flags) {
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid, &status, flags);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return kStillRunning;
    return rc < 0 ? -1 : decode_status(status);
}

// 0 once the process has exited, seen without reaping it, so that its zombie keeps its group id
// taken; kStillRunning while it runs (with WNOHANG); -1 when the wait fails.
int exit_seen_unreaped(pid_t pid, int flags) {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    return info.si_pid == 0 ? kStillRunning : 0;
}

void reap_in_background(pid_t pid) {
    auto error = start_detached(kHelperStackBytes, [pid]() noexcept { wait_for(pid, 0); });
    // No thread to spare: reap synchronously rather than leave a zombie.
    if (error) wait_for(pid, 0);
}

// Sends sig to every process of the group led by pgid; false when no process of it remains.
// With sig 0 it only tests whether the group still exists.
bool signal_process_group(pid_t pgid, int sig) {
    if (pgid <= 0) return false;
    return ::kill(-pgid, sig) == 0;
}

// Whether the group led by pgid still has a process and is still the one it led. While the
// leader runs, its id is taken; once the leader is reaped, a new group can have that id only
// once this one has emptied, and is led by a process whose own id it is.
bool group_still_ours(pid_t pgid, bool leader_runs) {
    if (leader_runs) return true;
    if (!signal_process_group(pgid, 0)) return false;
    return ::kill(pgid, 0) != 0 && errno == ESRCH;
}

// The exit code once the process has ended (kStillRunning while it runs, with WNOHANG). A leader
// whose group ends with it has its group killed before it is reaped.
int wait_for_child(const Child::Process& process, int flags) {
    if (process.end_group_at_exit) {
        const int seen = exit_seen_unreaped(process.pid, flags);
        if (seen == kStillRunning) return kStillRunning;
        if (seen == 0) signal_process_group(process.pid, SIGKILL);
    }
    return wait_for(process.pid, flags);
}

// The child's group, or the child alone without one.
void signal_tree(const Child::Process& process, int sig) {
    if (process.own_group) ::kill(-process.pid, sig);
    else ::kill(process.pid, sig);
}

bool executable_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A posix_spawn set-up object, destroyed with its scope.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() { Init(&object_); }
    ~SpawnObject() { Destroy(&object_); }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    T* get() { return &object_; }

private:
    T object_;
};

using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The panel's ends of the captured streams. Closing them twice, after the reading and again at
// the wait, does nothing.
void close_pipes(Child::Process& process) {
    close_fd(process.out_fd);
    close_fd(process.err_fd);
}

}  // namespace

void Native::signal_tree(const Child& child, int sig) {
    if (child.process_) qvk::platform::signal_tree(*child.process_, sig);
}

std::optional<int> Child::try_wait() {
    if (!process_) return -1;
    const int code = wait_for_child(*process_, WNOHANG);
    if (code == kStillRunning) return std::nullopt;
    close_pipes(*process_);
    process_.reset();
    return code;
}

int Child::wait() {
    if (!process_) return -1;
    const int code = wait_for_child(*process_, 0);
    close_pipes(*process_);
    process_.reset();
    return code;
}

void Child::end_by_force() {
    if (process_) signal_tree(*process_, SIGKILL);
}

void Child::release() {
    if (!process_) return;
    close_pipes(*process_);
    reap_in_background(process_->pid);
    process_.reset();
}

void stop_tree_gently(Child child, std::chrono::milliseconds grace) {
    Child::Process* process = Native::process(child);
    if (process == nullptr) return;
    const pid_t pgid = process->pid;
    // What the leader leaves behind keeps its grace.
    process->end_group_at_exit = false;
    signal_tree(*process, SIGTERM);
    auto leader = std::make_shared<Child>(std::move(child));
    auto escalate = [leader, pgid, grace]() noexcept {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        for (;;) {
            // Reaped as soon as it ends, so that its zombie never makes the group look alive.
            const bool leader_runs = leader->owns_process() && !leader->try_wait();
            if (!group_still_ours(pgid, leader_runs)) return;
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(kGroupPollInterval);
        }
        // Looked at again right before: once the reaped leader's group has emptied, its id can
        // pass to a stranger's new group.
        signal_process_group(pgid, SIGKILL);
    };
    // No thread to spare: the leader is still unreaped, so the id is still this group's.
    if (auto error = start_detached(kHelperStackBytes, escalate)) signal_process_group(pgid, SIGKILL);
}

std::variant<Child, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                       const SpawnOptions& options) {
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
    };
    if (options.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) return errno_text(errno);
    if (options.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int err = errno;
        close_all();
        return errno_text(err);
    }

    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (options.capture_stdout) posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], 1);
    else posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    if (options.capture_stderr) posix_spawn_file_actions_adddup2(actions.get(), err_pipe[1], 2);
    else posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    SpawnAttr attr;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(attr.get(), &none);
    posix_spawnattr_setsigdefault(attr.get(), &defaults);
    if (options.own_process_tree) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(attr.get(), 0);
    }
    posix_spawnattr_setflags(attr.get(), flags);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
    if (rc != 0) {
        close_all();
        return errno_text(rc);
    }
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    Child child;
    Native::adopt_process(child, Child::Process{pid, options.own_process_tree, out_pipe[0], err_pipe[0],
                                                  options.own_process_tree && options.end_tree_at_exit});
    return child;
}

bool find_program(const std::string& name) {
    if (name.empty()) return false;
    if (name.find('/') != std::string::npos) return executable_file(name);
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    for (;;) {
        const std::size_t end = dirs.find(':');
        const std::string_view dir = dirs.substr(0, end);
        // An empty entry means the working directory, as for the exec family.
        const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (executable_file(candidate.string())) return true;
        if (end == std::string_view::npos) return false;
        dirs.remove_prefix(end + 1);
    }
}

bool runs_shell_scripts() { return true; }

bool collect_run(Child& child, std::chrono::steady_clock::time_point deadline, CommandResult& result) {
    Child::Process& process = *Native::process(child);
    int fds[2] = {process.out_fd, process.err_fd};
    std::string* sinks[2] = {&result.out, &result.err};
    auto buffer = std::make_unique_for_overwrite<char[]>(kPipeChunk);
    while (fds[0] >= 0 || fds[1] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd p[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                p[n] = {fds[i], POLLIN, 0};
                which[n++] = i;
            }
        }
        int rc = ::poll(p, n, static_cast<int>(left.count()));
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t k = 0; k < n && !result.output_capped; ++k) {
            if (p[k].revents == 0) continue;
            int i = which[k];
            ssize_t got = ::read(fds[i], buffer.get(), kPipeChunk);
            if (got > 0) result.output_capped = !append_capped(*sinks[i], buffer.get(), static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR) fds[i] = -1;
        }
        if (result.output_capped) break;
    }
    close_pipes(process);
    // A program may close its output and still run: the limit holds for its exit too. Most
    // programs exit as they close their output, so the first checks come quickly.
    auto pause = kExitPollFirst;
    while (!result.timed_out && !result.output_capped) {
        if (auto code = child.try_wait()) {
            result.exit_code = *code;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
        } else {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, kExitPollMax);
        }
    }
    return false;
}

}  // namespace qvk::platform
