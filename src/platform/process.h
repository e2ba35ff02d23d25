#pragma once
// External programs. A program is named by its bare name and found as find_program finds it;
// its arguments reach it one by one and no shell parses them (Windows: each argument quoted by
// the rules the C runtime's parser undoes, so it arrives unchanged). Standard input is always
// the null device; each output stream goes to the null device unless captured. The child
// inherits nothing else of the panel (Linux: every descriptor is close-on-exec and the child
// closes all others; Windows: an explicit handle list), so it never holds a client connection
// or the listening socket, and it opens no window (Windows: CREATE_NO_WINDOW).
//
// A process tree is the child and everything it starts (Linux: the process group it leads;
// Windows: a job object the child is started in).
//
// Ownership: spawn returns a Child that owns the process until its exit has been reported.
// - try_wait/wait report the exit code: what the program exited with; kExitEndedByForce when it
//   was ended by force; on Linux 128 + N when another signal N ended it; -1 when the wait itself
//   fails. After a reported exit the Child owns nothing. For a child spawned with
//   end_tree_at_exit, whatever of its tree is still there is ended by force before the exit is
//   reported.
// - release() gives a running process to a background reaper; it keeps running and nothing of
//   it is left behind once it ends (Linux: no zombie). Destroying a Child that still owns a
//   process releases it the same way.
// - end_by_force() ends the child's whole tree (or the child alone when it has no tree of its
//   own) at once, without asking; a tree that is already gone is ignored. The exit is then
//   reported by try_wait/wait as usual.
// - stop_tree_gently() takes the Child over: it asks the whole tree to stop, then ends by force
//   whatever of it is still there when the grace has passed.
//
// Errors are texts in the form of os_error_text.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qvk::platform {

// The layer's own access to the process behind a Child; each layer defines it.
struct Native;

// The exit code of a process ended by force, the same on every platform (Linux: 128 + SIGKILL,
// as a shell shows it; Windows: the code the layer ends the job with).
inline constexpr int kExitEndedByForce = 137;

struct SpawnOptions {
    bool capture_stdout = false;  // read by run_to_end; captured streams are the layer's own
    bool capture_stderr = false;
    bool own_process_tree = false;  // the child and what it starts form a tree of their own (download engines)
    // With own_process_tree: the tree does not outlive the child once its exit has been seen
    // (Linux: the exit is seen while the child is still unreaped, so its group id cannot have
    // passed to another group; Windows: the job is terminated before it is closed).
    bool end_tree_at_exit = false;
};

class Child {
public:
    struct Process;  // each layer's own; opaque here

    Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    bool owns_process() const;

    // Exit code when the process has ended, nullopt while it runs, -1 when the Child owns no
    // process; never blocks.
    [[nodiscard]] std::optional<int> try_wait();
    // Blocks until the process ends; its exit code.
    [[nodiscard]] int wait();
    // Ends the whole tree at once (the child alone without a tree of its own).
    void end_by_force();
    // Hands the process to the reaper; the Child then owns nothing.
    void release();

private:
    friend struct Native;
    std::unique_ptr<Process> process_;
};

// Starts program with args. The Child, or the start error.
[[nodiscard]] std::variant<Child, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                                     const SpawnOptions& options = {});

// Stops the child's whole tree gently (Linux: SIGTERM to the group, then by force whatever of
// it is still there once grace has passed; Windows, which has no request to stop that every
// program hears: by force at once) and hands the child to the reaper.
// Returns at once; the escalation runs on a detached thread.
void stop_tree_gently(Child child, std::chrono::milliseconds grace);

// Whether a program of that name can be started. Linux: an executable regular file in one of
// the PATH folders (":"-separated; an empty entry is the working directory; "/bin:/usr/bin"
// when PATH is unset), the folder and the name joined with "/"; a name with "/" is tested as
// it is. Windows: a regular file in one of the PATH folders (";"-separated, empty entries
// skipped; the working directory is not searched), the folder and the name joined with "\",
// ".exe" added unless the name ends in it (any case): only programs, never a script that a shell
// would run; a name with "\" or "/" is tested as it is, ".exe" added the same way.
bool find_program(const std::string& name);

// Whether the system runs sh scripts (Linux does; Windows has no sh).
bool runs_shell_scripts();

// The most a run captures of each stream; a program that writes more has failed.
inline constexpr std::size_t kMaxCapturedBytes = std::size_t{32} << 20;

struct CommandResult {
    bool started = false;
    std::string start_error;  // when not started
    std::string out;          // captured standard output, raw bytes
    std::string err;          // captured standard error (only when asked for)
    int exit_code = -1;
    bool timed_out = false;     // ended at the limit; out and err hold what came before
    bool output_capped = false;  // ended when a stream passed kMaxCapturedBytes; out and err hold what came before

    // Started, and ended by itself within the time limit and the output cap.
    bool ran_to_end() const { return started && !timed_out && !output_capped; }
};

// Runs a program in a tree of its own to its end, reading the captured streams fully. A
// program still running at the limit, or one whose output passes kMaxCapturedBytes on either
// stream, is ended by force together with its tree and reported with timed_out or output_capped.
[[nodiscard]] CommandResult run_to_end(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit, bool capture_stderr = false);

}  // namespace qvk::platform
