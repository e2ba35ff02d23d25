/*
 * Helpers for the load tests, which run the panel as a separate process. fixture_env sets the
 * environment for the fake programs, and proc_status_value reads a field of /proc/<pid>/status.
 * run_route_mix drives wrk with a Lua route mix and collects the route-mix figures it prints.
 * get_by builds a GET and hands it to exchange_by, a raw exchange that returns a reply only when
 * the panel closes the connection before an absolute deadline. raise_open_file_limit lifts the
 * descriptor limit for floods of connections.
 */
#include "load_support.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/env.h"
#include "platform/process.h"

namespace qvk::test {
namespace {

// The number of wrk threads; the connections are spread over them.
constexpr int kWrkThreads = 4;
constexpr std::chrono::seconds kWrkRequestTimeout{30};
constexpr std::chrono::seconds kWrkGrace{60};  // beyond its own duration

}  // namespace

std::map<std::string, std::optional<std::string>> fixture_env(
    std::map<std::string, std::optional<std::string>> extra) {
    // emplace keeps any PATH or data file the caller set. The fixture bin directory goes first, so
    // its fake programs shadow real ones, with /usr/bin:/bin used when there is no PATH.
    extra.emplace("PATH", std::string(QVK_FIXTURE_DIR) + "/bin:" + platform::get_env("PATH").value_or("/usr/bin:/bin"));
    extra.emplace("FAKE_NVIDIA_SMI_FILE", std::string(QVK_FIXTURE_DIR) + "/two-gpus.csv");
    return extra;
}

// Reads the first number after "name:" on the matching line: for example "VmHWM:   123456 kB"
// gives 123456. The colon makes the name match exactly. A gone process, a missing line or a
// non-numeric field gives nullopt.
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
    // Connection: close makes every request open a new connection.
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
    // Any failure to start, finish in time or exit with 0 gives an empty map.
    if (!result.started || result.timed_out || result.exit_code != 0) return figures;
    std::istringstream lines(result.out);
    std::string tag, name;
    std::uint64_t value = 0;
    // Only "route-mix <name> <value>" lines are kept and other lines are skipped to their end; a
    // route-mix line that fails to parse fails the stream and ends the scan.
    while (lines >> tag) {
        if (tag == "route-mix" && lines >> name >> value) figures[name] = value;
        else lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return figures;
}

namespace {

// Waits for events on fd until deadline; whether any of them came.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The time left is recomputed on each turn, so retries after EINTR never wait past the
        // deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return true;
        // A poll error other than EINTR gives up at once.
        if (rc < 0 && errno != EINTR) return false;
    }
}

std::string exchange_by(std::uint16_t port, const std::string& request, std::chrono::steady_clock::time_point deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    int error = 0;
    socklen_t length = sizeof error;
    // The connect is non-blocking: EINPROGRESS is followed by a wait for writability and a check
    // of SO_ERROR to learn whether it succeeded.
    const bool connecting = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS;
    if (connecting && wait_for(fd, POLLOUT, deadline) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
        error == 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[65536];
        while (wait_for(fd, POLLIN, deadline)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Only an orderly close by the panel returns the bytes; a deadline or error discards
            // even a partial reply.
            if (n == 0) {
                ::close(fd);
                return raw;
            }
            // EAGAIN after a wake-up that brings no data loops back to wait again.
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            if (n > 0) raw.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return "";  // not answered in full by the deadline
}

}  // namespace

Response get_by(std::uint16_t port, const std::string& target, std::chrono::steady_clock::time_point deadline) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    return parse_response(exchange_by(port, request, deadline));
}

// Raises the soft descriptor limit toward want, capped by the hard limit, and never lowers it. The
// result of setrlimit is ignored; the limit is re-read so the value returned is the one in force,
// and 0 is returned if the first read fails.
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
