/*
 * Reads each numeric /proc entry's stat file into a ProcessEntry, leaving out zombie and dead
 * processes. Group queries filter that snapshot by process group, and wait_group_gone repeats the
 * query every 50 ms until the group is empty or the limit passes.
 */
#include "support/process_group.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace qvk::test {

std::vector<ProcessEntry> running_processes() {
    std::vector<ProcessEntry> running;
    std::error_code ec;
    // If /proc cannot be opened, ec is set and the loop sees no entries, so the result is empty.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Skips non-process entries such as "self".
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end while it is read: plain reads, whose failure just skips it.
        std::string stat;
        int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[1024];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) stat.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        if (n < 0) continue;
        // The command between the first "(" and the last ")"; then state, ppid, pgrp.
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        ProcessEntry process;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &process.state, &ppid, &pgrp) != 3) continue;
        // 'Z' is a zombie and 'X' a dead process; neither counts as running.
        if (process.state == 'Z' || process.state == 'X') continue;
        process.pid = static_cast<pid_t>(std::stol(name));
        process.ppid = static_cast<pid_t>(ppid);
        process.pgrp = static_cast<pid_t>(pgrp);
        process.command = stat.substr(open + 1, close - open - 1);
        running.push_back(std::move(process));
    }
    return running;
}

std::vector<pid_t> live_group_members(pid_t pgid) {
    std::vector<pid_t> members;
    for (const auto& process : running_processes()) {
        if (process.pgrp == pgid) members.push_back(process.pid);
    }
    return members;
}

bool wait_group_gone(pid_t pgid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The deadline is checked first, so a zero limit returns false without looking at the group.
    while (std::chrono::steady_clock::now() < deadline) {
        if (live_group_members(pgid).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace qvk::test
