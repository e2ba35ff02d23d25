#pragma once
// Helpers of the download tests: the local HTTPS mirror, repository content, environment
// and PATH set-ups, the aria2c trust set-up, and polling the download slot.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "panel/download.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/process_group.h"

namespace qvk::test {

// tests/fixtures/mirror.py on a free port of 127.0.0.1, serving root; stopped when destroyed.
class LocalMirror {
public:
    LocalMirror(const std::filesystem::path& root, std::uint64_t rate_bytes_per_s);
    ~LocalMirror();
    LocalMirror(const LocalMirror&) = delete;
    LocalMirror& operator=(const LocalMirror&) = delete;

    std::uint16_t port() const { return port_; }
    std::string host() const;  // "127.0.0.1:<port>", the value for QVK_MIRROR_HOST
    const std::string& ca_file() const { return ca_file_; }
    const std::string& bundle_file() const { return bundle_file_; }
    std::string file_url(const std::string& repo, const std::string& name) const;
    // Bytes of file bodies the mirror has written so far, all files together.
    std::uint64_t sent() const;

private:
    std::filesystem::path tls_dir_;
    platform::Child process_;
    std::uint16_t port_ = 0;
    std::string ca_file_;
    std::string bundle_file_;
};

// Deterministic bytes that differ from file to file.
std::string pattern_bytes(std::size_t size, std::uint32_t seed);
// Writes root/<repo>/<name> (folders made) and returns the bytes written.
std::string add_repo_file(const std::filesystem::path& root, const std::string& repo, const std::string& name,
                          std::size_t size, std::uint32_t seed);
std::string sha256_hex(const std::string& bytes);

// Sets (or with nullopt unsets) environment variables, restoring them when destroyed.
class ScopedEnv {
public:
    explicit ScopedEnv(std::map<std::string, std::optional<std::string>> vars);
    ScopedEnv(const std::string& name, std::optional<std::string> value)
        : ScopedEnv(std::map<std::string, std::optional<std::string>>{{name, std::move(value)}}) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A folder of symbolic links to only the named programs (as found on the current PATH).
void link_programs(const std::filesystem::path& bin, const std::vector<std::string>& programs);

// Makes this thread (and what it starts) see bundle as the system CA bundle, in a private
// mount namespace; aria2c trusts nothing else. false with a reason when the kernel refuses.
bool trust_bundle_as_system(const std::string& bundle, std::string& why);

// Polls download_status until the job leaves "running"; every answer seen, in order.
std::vector<Json> poll_until_finished(const Shared<DownloadState>& downloads,
                                      std::chrono::seconds limit = std::chrono::seconds(90));
// Polls until pred holds for a status answer; the answer, or nullopt at the limit.
template <class Pred>
std::optional<Json> poll_status(const Shared<DownloadState>& downloads, Pred pred,
                                std::chrono::seconds limit = std::chrono::seconds(60));

pid_t engine_pid(const Shared<DownloadState>& downloads);

// A listener on 127.0.0.1 that nothing should reach; it never accepts, it only tells whether a
// connection has come.
class LoopbackTrap {
public:
    LoopbackTrap();
    std::uint16_t port() const { return port_; }
    bool reached() const;

private:
    platform::Socket socket_;
    std::uint16_t port_ = 0;
};

// The TCP sockets the process listens on and the UDP sockets it holds, as /proc shows them
// ("tcp <local address>", "udp <local address>"); empty once it has gone.
std::vector<std::string> open_ports(pid_t pid);

}  // namespace qvk::test

#include <thread>

template <class Pred>
std::optional<qvk::Json> qvk::test::poll_status(const Shared<DownloadState>& downloads, Pred pred,
                                                std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        Json status = download_status(downloads);
        if (pred(status)) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}
