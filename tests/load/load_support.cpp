#include "load_support.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <sys/resource.h>

#include "platform/env.h"
#include "platform/process.h"

namespace qvk::test {
namespace {

constexpr int kWrkThreads = 4;
constexpr std::chrono::seconds kWrkRequestTimeout{30};
constexpr std::chrono::seconds kWrkGrace{60};  // beyond its own duration

}  // namespace

std::map<std::string, std::optional<std::string>> fixture_env(
    std::map<std::string, std::optional<std::string>> extra) {
    extra.emplace("PATH", std::string(QVK_FIXTURE_DIR) + "/bin:" + platform::get_env("PATH").value_or("/usr/bin:/bin"));
    extra.emplace("FAKE_NVIDIA_SMI_FILE", std::string(QVK_FIXTURE_DIR) + "/two-gpus.csv");
    return extra;
}

std::optional<std::uint64_t> proc_status_value(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) != 0) continue;
        std::istringstream fields(line.substr(name.size() + 1));
        std::uint64_t value = 0;
        if (fields >> value) return value;
        return std::nullopt;
    }
    return std::nullopt;
}

std::map<std::string, std::uint64_t> run_route_mix(std::uint16_t port, int connections,
                                                   std::chrono::seconds duration) {
    std::vector<std::string> args{
        "-t" + std::to_string(kWrkThreads),
        "-c" + std::to_string(connections),
        "-d" + std::to_string(duration.count()) + "s",
        "--timeout", std::to_string(kWrkRequestTimeout.count()) + "s",
        "-H", "Connection: close",
        "-s", std::string(QVK_SOURCE_DIR) + "/tests/load/route_mix.lua",
        "http://127.0.0.1:" + std::to_string(port) + "/",
    };
    auto result = platform::run_to_end("wrk", args, duration + kWrkGrace);
    std::map<std::string, std::uint64_t> figures;
    if (!result.started || result.timed_out || result.exit_code != 0) return figures;
    std::istringstream lines(result.out);
    std::string tag, name;
    std::uint64_t value = 0;
    while (lines >> tag) {
        if (tag == "route-mix" && lines >> name >> value) figures[name] = value;
        else lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return figures;
}

std::uint64_t raise_open_file_limit(std::uint64_t want) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < want) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

}  // namespace qvk::test
