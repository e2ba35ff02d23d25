#pragma once
// External programs. A program is named by its bare name and found on PATH, the same search
// that find_program makes; its arguments reach it one by one and no shell parses them.
// Standard input is always /dev/null; each output stream goes to /dev/null unless captured.
// Every descriptor of the panel is close-on-exec and the child closes all others, so it never
// holds a client connection or the listening socket.
//
// Ownership: spawn returns a Child that owns the process until it has been waited for.
// - try_wait/wait reap it and report the exit code: its exit status, 128 + N when ended by
//   signal N, -1 when the wait itself fails. After a reported exit the Child owns nothing.
// - release() gives an unreaped process to a background reaper; it keeps running and no
//   zombie is left. Destroying a Child that still owns a process releases it the same way.
// - signal_group() signals the child's whole process group (only for own_process_group
//   children); a group that is already gone is ignored.
// - stop_group_gently() takes the Child over: terminate first, force only when needed.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <sys/types.h>

namespace qvk::platform {

struct SpawnOptions {
    bool capture_stdout = false;
    bool capture_stderr = false;
    bool own_process_group = false;  // leader of a new process group (download engines)
};

class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    bool owns_process() const { return pid_ > 0; }

    // Exit code when the process has ended, nullopt while it runs; never blocks.
    std::optional<int> try_wait();
    // Blocks until the process ends; its exit code.
    int wait();
    // Sends sig to the process group led by this child (or to the child alone without one).
    void signal_group(int sig) const;
    // Hands the process to the reaper; the Child then owns nothing.
    void release();

    // Pipe ends of captured streams (-1 when not captured); owned by the Child.
    int stdout_fd() const { return out_fd_; }
    int stderr_fd() const { return err_fd_; }
    void close_pipes();

private:
    friend std::variant<Child, std::string> spawn(const std::string&, const std::vector<std::string>&,
                                                  const SpawnOptions&);
    pid_t pid_ = -1;
    bool group_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// Starts program with args. The Child, or the start error "<message> (os error <errno>)".
std::variant<Child, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                       const SpawnOptions& options = {});

// Sends sig to every process of the group led by pgid; false when no process of it remains.
// With sig 0 it only tests whether the group still exists.
bool signal_process_group(pid_t pgid, int sig);

// Stops the process group led by child gently: SIGTERM to the whole group at once, the child
// handed to the reaper, and SIGKILL to whatever of the group is still there once grace has
// passed. Returns at once; the escalation runs on a detached thread.
void stop_group_gently(Child child, std::chrono::milliseconds grace);

// Whether PATH holds an executable regular file of that name (a name with "/" is tested as is).
bool find_program(const std::string& name);

// The most a run captures of each stream; a program that writes more has failed.
inline constexpr std::size_t kMaxCapturedBytes = std::size_t{32} << 20;

struct CommandResult {
    bool started = false;
    std::string start_error;  // when not started
    std::string out;          // captured standard output, raw bytes
    std::string err;          // captured standard error (only when asked for)
    int exit_code = -1;
    bool timed_out = false;     // killed at the limit; out and err hold what came before
    bool output_capped = false;  // killed when a stream passed kMaxCapturedBytes; out and err hold what came before

    // Started, and ended by itself within the time limit and the output cap.
    bool ran_to_end() const { return started && !timed_out && !output_capped; }
};

// Runs a program to its end, reading the captured streams fully. A program still running at
// the limit, or one whose output passes kMaxCapturedBytes on either stream, is killed together
// with its process group and reported with timed_out or output_capped.
CommandResult run_to_end(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit, bool capture_stderr = false);

}  // namespace qvk::platform
