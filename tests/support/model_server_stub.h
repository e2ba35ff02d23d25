#pragma once
// A stand-in for the local model server on 127.0.0.1:8008 inside the test process. Each path
// answers what the test set for it (JSON, JSON with an error status, plain text, or a
// connection that is accepted and never answered); other paths answer 404. With no stub
// running the port refuses connections. Tests that use 8008 run with OWN_NETWORK.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvk::test {

struct StubAnswer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    bool never_answer = false;

    static StubAnswer json(std::string body, int status = 200) { return {status, "application/json", std::move(body)}; }
    static StubAnswer text(std::string body) { return {200, "text/plain", std::move(body)}; }
    static StubAnswer silent() { return {0, "", "", true}; }
};

class ModelServerStub {
public:
    // Port 0 takes a free one. Throws when the port cannot be bound within a few seconds.
    explicit ModelServerStub(std::uint16_t port = 8008);
    ~ModelServerStub();
    ModelServerStub(const ModelServerStub&) = delete;
    ModelServerStub& operator=(const ModelServerStub&) = delete;

    // path without a query, e.g. "/health"
    void answer(const std::string& path, StubAnswer answer);
    // Requests that reached the path so far.
    int requests(const std::string& path) const;
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void serve();
    void handle(int fd);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, StubAnswer> answers_;
    std::map<std::string, int> requests_;
    std::vector<int> held_;  // never-answered connections, closed when the stub stops
    std::thread thread_;
};

}  // namespace qvk::test
