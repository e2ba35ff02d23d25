#pragma once
// What is left of a process group, read from /proc.
#include <chrono>
#include <vector>

#include <sys/types.h>

namespace qvk::test {

// Processes of the group that still run (zombies excluded).
std::vector<pid_t> live_group_members(pid_t pgid);
// Waits until no process of the group runs; false at the limit.
bool wait_group_gone(pid_t pgid, std::chrono::seconds limit = std::chrono::seconds(15));

}  // namespace qvk::test
