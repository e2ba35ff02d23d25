/*
 * Test helpers for the download suites, centred on a local Python mirror whose first three stdout
 * lines give its port, CA file and bundle file, which later calls use to build URLs and query
 * transfer totals. Files are made deterministic from a size and a seed, so a test can write them
 * under the mirror root and later compare bytes or SHA-256 hashes of what arrived. ScopedEnv and
 * link_programs shape PATH and other variables before a start, and the DownloadState helpers read
 * the slot afterwards. LoopbackTrap and open_ports look at sockets from outside to tell whether a
 * process listened or connected.
 */
#include "download_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/poll.h"
#include "support/temp_dir.h"
#include "platform/linux/native.h"

namespace qvk::test {
namespace {

// Mirror startup may take longer than a stats request.
constexpr auto kMirrorStartLimit = std::chrono::seconds(30);
constexpr auto kStatsLimit = std::chrono::seconds(10);
constexpr int kReadWaitMs = 100;
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Prefers /usr/bin/python3 when executable, else leaves lookup to PATH.
std::string python_program() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// The first lines the mirror prints, read within the limit.
std::vector<std::string> read_lines(int fd, std::size_t count, std::chrono::seconds limit) {
    std::vector<std::string> lines;
    std::string pending;
    // The pause is the wait for input itself.
    poll_until([&] {
        pollfd p{fd, POLLIN, 0};
        // Each poll waits at most 100 ms, so the limit is checked at least that often.
        if (::poll(&p, 1, kReadWaitMs) <= 0) return false;
        char buffer[1024];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return true;  // closed: no more lines will come
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        // Only complete lines are taken; a partial line stays in pending until its newline
        // arrives, and text past the requested count is dropped when the function returns.
        while (lines.size() < count && (end = pending.find('\n')) != std::string::npos) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        return lines.size() >= count;
    }, limit, std::chrono::milliseconds(0));
    return lines;
}

// With PATH unset, "/usr/bin:/bin" is searched. An empty segment gives a bare name, checked
// relative to the working directory. The first executable match wins.
std::optional<std::string> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = dirs.find(':', start);
        std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(start, end == std::string::npos ? std::string::npos : end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

}  // namespace

LocalMirror::LocalMirror(const std::filesystem::path& root, std::uint64_t rate_bytes_per_s) {
    // The TLS folder is unique per mirror and removed in the destructor.
    std::string pattern = (std::filesystem::temp_directory_path() / "qvk-mirror-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    tls_dir_ = pattern;
    platform::SpawnOptions options;
    options.capture_stdout = true;
    // Owning the process tree lets the destructor signal the mirror and anything it started.
    options.own_process_tree = true;
    auto spawned = platform::spawn(python_program(),
                                   {std::string(QVK_FIXTURE_DIR) + "/mirror.py", "--root", root.string(), "--rate",
                                    std::to_string(rate_bytes_per_s), "--tls-dir", tls_dir_.string()},
                                   options);
    if (auto* error = std::get_if<std::string>(&spawned)) throw std::runtime_error("mirror did not start: " + *error);
    process_ = std::move(std::get<platform::Child>(spawned));
    // The three lines are the port, then the CA file, then the bundle file; fewer within 30 s
    // throws.
    auto lines = read_lines(platform::Native::stdout_descriptor(process_), 3, kMirrorStartLimit);
    if (lines.size() < 3) throw std::runtime_error("mirror printed no port");
    // stoi throws if the first line is not a number.
    port_ = static_cast<std::uint16_t>(std::stoi(lines[0]));
    ca_file_ = lines[1];
    bundle_file_ = lines[2];
}

LocalMirror::~LocalMirror() {
    // SIGTERM goes to the whole tree before the wait, so the wait only reaps.
    platform::Native::signal_tree(process_, SIGTERM);
    (void)process_.wait();  // only reaped: it was asked to stop
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(tls_dir_, ec);
}

std::string LocalMirror::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string LocalMirror::file_url(const std::string& repo, const std::string& name) const {
    return "https://" + host() + "/" + repo + "/resolve/main/" + name;
}

std::uint64_t LocalMirror::sent() const {
    // curl trusts only the mirror's CA for this request; a reply that is not JSON throws with the
    // raw text.
    auto result = platform::run_to_end("curl", {"-s", "--cacert", ca_file_, "https://" + host() + "/stats"}, kStatsLimit);
    auto stats = parse_json(result.out);
    if (!stats) throw std::runtime_error("mirror stats unreadable: " + result.out);
    std::uint64_t sum = 0;
    // Sums per-file byte counts; at() throws if "sent" is absent.
    for (const auto& [file, bytes] : stats->at("sent").items()) sum += bytes.get<std::uint64_t>();
    return sum;
}

// The bytes depend only on size and seed, so a test can regenerate them to compare with what was
// downloaded.
std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each byte is the low eight bits of the state after one xorshift step.
        b = static_cast<char>(x);
    }
    return bytes;
}

std::string add_repo_file(const std::filesystem::path& root, const std::string& repo, const std::string& name,
                          std::size_t size, std::uint32_t seed) {
    // The file goes under root/repo/name, the layout the mirror serves for file_url(repo, name).
    auto path = root / repo / name;
    std::filesystem::create_directories(path.parent_path());
    std::string bytes = pattern_bytes(size, seed);
    write_file(path, bytes);
    return bytes;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For SHA-256 length becomes 32, giving 64 hex characters.
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        // High nibble first, then low, in lowercase.
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    return hex;
}

// A nullopt value unsets the variable; the prior value, or its absence, is saved per name for the
// destructor to restore.
ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
    for (const auto& [name, value] : vars) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

void link_programs(const std::filesystem::path& bin, const std::vector<std::string>& programs) {
    std::filesystem::create_directories(bin);
    for (const auto& program : programs) {
        // Throws when a program is missing, so a test cannot silently run with fewer engines than
        // it asked for.
        auto target = find_on_path(program);
        if (!target) throw std::runtime_error(program + " is not on PATH");
        std::filesystem::create_symlink(*target, bin / program);
    }
}

bool trust_bundle_as_system(const std::string& bundle, std::string& why) {
    // A new mount namespace keeps the bind mount out of the rest of the system; this normally
    // needs CAP_SYS_ADMIN, and the reason is returned in why.
    if (::unshare(CLONE_NEWNS) != 0) {
        why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    // The tree is made private recursively first, so the bind over the system CA file does not
    // propagate out.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
        why = std::string("mount: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<Json> poll_until_finished(const Shared<DownloadState>& downloads, std::chrono::seconds limit) {
    std::vector<Json> seen;
    poll_until([&] {
        seen.push_back(download_status(downloads));
        // Every snapshot is kept, including the first that is not running.
        return seen.back().value("state", "") != "running";
    }, limit);
    return seen;
}

pid_t engine_pid(const Shared<DownloadState>& downloads) {
    auto slot = downloads.lock();
    // -1 when no child is held.
    return slot->child ? platform::Native::pid(*slot->child) : -1;
}

LoopbackTrap::LoopbackTrap() {
    // Port 0 lets the system pick a free loopback port, with a backlog of 16.
    auto bound = platform::listen_on(*platform::numeric_address("127.0.0.1", 0), 16);
    if (auto* error = std::get_if<std::string>(&bound)) throw std::runtime_error("trap: " + *error);
    socket_ = std::move(std::get<platform::Socket>(bound));
    port_ = platform::local_address(socket_)->port();
}

bool LoopbackTrap::reached() const {
    pollfd p{platform::Native::descriptor(socket_), POLLIN, 0};
    // A zero timeout: true only if a connection is already waiting.
    return ::poll(&p, 1, 0) > 0;
}

std::vector<std::string> open_ports(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // "socket:[" is 8 characters, so for "socket:[12345]" (size 14) substr(8, 5) yields
        // "12345".
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    constexpr const char* kListening = "0A";
    std::vector<std::string> ports;
    for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
        const bool udp = table[0] == 'u';
        std::istringstream lines(read_file(proc / "net" / table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // TCP sockets count only while listening (state 0A); UDP ones count in any state.
            // Entries keep the table's hex address:port.
            if (inodes.count(inode) && (udp || state == kListening)) ports.push_back(std::string(udp ? "udp " : "tcp ") + local);
        }
    }
    return ports;
}

}  // namespace qvk::test
