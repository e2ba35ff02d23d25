// Time from start to the listening line: qvk-bench-start <runs> <program> [args...]
// Starts the program runs + 1 times in the working directory (the first start, which may
// create the first account, is not counted) and prints the median and the fastest run in ms.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr const char* kReadyLine = "listening on";

// Milliseconds until the program wrote the ready line on standard error; negative on failure.
double one_start(char** argv) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const auto began = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    double elapsed = -1;
    std::string seen;
    char buffer[4096];
    while (rc == 0) {
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
        if (seen.find(kReadyLine) != std::string::npos) {
            elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
            break;
        }
    }
    ::close(pipe_fds[0]);
    if (rc == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <runs> <program> [args...]\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    if (one_start(argv + 2) < 0) {
        std::fprintf(stderr, "%s never wrote \"%s\"\n", argv[2], kReadyLine);
        return 1;
    }
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        double ms = one_start(argv + 2);
        if (ms < 0) return 1;
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    std::printf("%.2f %.2f\n", times[times.size() / 2], times.front());
}
