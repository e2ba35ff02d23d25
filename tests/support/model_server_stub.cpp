/*
 * Serves fixed HTTP answers on a loopback port for tests. The constructor binds, retrying until a
 * deadline, and starts serve() on a thread that accepts one connection at a time and passes it to
 * handle(). handle() reads the request head, takes its path without the query, counts it, and
 * replies with the answer set by answer() or with a plain-text 404. An answer marked never_answer
 * keeps its socket open until destruction, and the maps and held sockets are shared with the test
 * thread under mutex_.
 */
#include "support/model_server_stub.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvk::test {
namespace {

// With a 10 s window and 50 ms pauses, binding is tried roughly 200 times.
constexpr std::chrono::seconds kBindPatience{10};
constexpr std::chrono::milliseconds kRetryPause{50};
// serve() and read_head() wake every 50 ms, so they notice stop_ or their deadline within one
// step.
constexpr int kPollMs = 50;
constexpr std::chrono::seconds kRequestPatience{5};

// SO_REUSEADDR lets the stub bind a port still in TIME_WAIT from an earlier connection. It returns
// -1 if socket, bind or listen fails.
int bind_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The request head, up to its blank line; what arrived when the peer stops sending.
std::string read_head(int fd) {
    std::string head;
    auto deadline = std::chrono::steady_clock::now() + kRequestPatience;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, kPollMs);
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
}

// Takes the text between the first and second spaces and drops any query, so "GET /v1/models?x=1
// HTTP/1.1" gives "/v1/models". A head with no space gives "".
std::string request_path(const std::string& head) {
    auto first = head.find(' ');
    if (first == std::string::npos) return "";
    auto second = head.find(' ', first + 1);
    std::string target = head.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    return target.substr(0, target.find('?'));
}

void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Connection: close, together with the shutdown in handle(), tells the client the body is
// complete.
std::string format_answer(const StubAnswer& answer) {
    return "HTTP/1.1 " + std::to_string(answer.status) + " Stub\r\nContent-Type: " + answer.content_type +
           "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body;
}

}  // namespace

ModelServerStub::ModelServerStub(std::uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + kBindPatience;
    // Binding is retried because the port may still be held for a moment; with port 0, getsockname
    // then reports the port chosen.
    while ((listen_fd_ = bind_loopback(port)) < 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("model-server stub: cannot listen on 127.0.0.1:" + std::to_string(port));
        std::this_thread::sleep_for(kRetryPause);
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ModelServerStub::~ModelServerStub() {
    // serve() sees stop_ within one poll step, but a handle() still reading a head can hold up the
    // join for up to kRequestPatience.
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
}

// Replaces any earlier answer for the same path, and the next request to that path gets it.
void ModelServerStub::answer(const std::string& path, StubAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
}

// Counts every request handled for path, including 404s and held ones; a path never asked for
// gives 0.
int ModelServerStub::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
}

void ModelServerStub::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) handle(fd);
    }
}

void ModelServerStub::handle(int fd) {
    // The request is counted before an answer is chosen, so held connections show up in requests()
    // too.
    std::string path = request_path(read_head(fd));
    StubAnswer answer{404, "text/plain", "not found"};
    {
        std::lock_guard lock(mutex_);
        ++requests_[path];
        if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
        // Held sockets get no reply and are not closed here; the destructor closes them.
        if (answer.never_answer) {
            held_.push_back(fd);
            return;
        }
    }
    // Sending happens outside the lock, so a slow client does not hold up answer() or requests().
    send_all(fd, format_answer(answer));
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace qvk::test
