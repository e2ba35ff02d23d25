#pragma once
// Processes as /proc shows them, and what is left of a process group.
#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qvk::test {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    char state = 0;
    std::string command;  // as the kernel keeps it: at most 15 bytes
};

// Every process that still runs (zombies excluded).
std::vector<ProcessEntry> running_processes();
// Processes of the group that still run.
std::vector<pid_t> live_group_members(pid_t pgid);
// Waits until no process of the group runs; false at the limit.
bool wait_group_gone(pid_t pgid, std::chrono::seconds limit = std::chrono::seconds(15));

}  // namespace qvk::test
