#pragma once
// What the load and fault tests share: the panel's environment, its figures from /proc and
// wrk; and the polling every test uses.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

#include "support/http_client.h"
#include "support/poll.h"

namespace qvk::test {

// PATH with the fake nvidia-smi first, and the two-GPU output it prints.
std::map<std::string, std::optional<std::string>> fixture_env(
    std::map<std::string, std::optional<std::string>> extra = {});

// A "Name:" line of /proc/<pid>/status as a number (Threads; VmRSS in KiB); nullopt when gone.
std::optional<std::uint64_t> proc_status_value(pid_t pid, const std::string& name);

// Runs wrk with tests/load/route_mix.lua against the port; its "route-mix" figures by name,
// empty when wrk did not run to its end.
std::map<std::string, std::uint64_t> run_route_mix(std::uint16_t port, int connections,
                                                   std::chrono::seconds duration);

// GET target from 127.0.0.1:port, connect included, all of it by deadline; the response read
// to the server's close, or one with status 0 when that did not come in time.
Response get_by(std::uint16_t port, const std::string& target, std::chrono::steady_clock::time_point deadline);

// Raises the soft limit of open files to at least want (up to the hard limit); the limit now.
std::uint64_t raise_open_file_limit(std::uint64_t want);

}  // namespace qvk::test
