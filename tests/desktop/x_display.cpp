/*
 * Runs a private Xvfb server for the desktop tests and sends close requests to windows on it. The
 * constructor starts Xvfb with -displayfd 1, reads the display number it writes to stdout and
 * keeps the child. The destructor sends SIGTERM to the child's process tree and reaps it.
 * request_window_close opens a connection of its own to the given display for each request and
 * closes it before returning.
 */
#include "x_display.h"
#include "platform/linux/native.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace qvk::test {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(15);
// Screen 0 at 1920 by 1080 with 24-bit depth, large enough for the 1500 by 1000 resize in
// window_test.
constexpr const char* kScreen = "1920x1080x24";

// The display number Xvfb writes to its standard output once it accepts clients.
std::optional<std::string> read_display_number(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // Reads until a newline arrives; one deadline covers the whole wait, not each read.
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // No time left, a poll timeout or a poll error each give no number.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file or a read error before the newline means Xvfb has exited or closed its
        // output.
        if (n <= 0) return std::nullopt;
        text.append(buf, static_cast<std::size_t>(n));
    }
    // Anything after the first newline is dropped.
    return text.substr(0, text.find('\n'));
}

}  // namespace

// -displayfd lets the server take a free number itself, so parallel tests never race for one.
XvfbServer::XvfbServer() {
    platform::SpawnOptions options;
    options.capture_stdout = true;
    // -nolisten tcp keeps the server on local connections only.
    auto started = platform::spawn("Xvfb", {"-displayfd", "1", "-screen", "0", kScreen, "-nolisten", "tcp"}, options);
    if (auto* error = std::get_if<std::string>(&started)) throw std::runtime_error("cannot start Xvfb: " + *error);
    auto& server = std::get<platform::Child>(started);
    auto number = read_display_number(platform::Native::stdout_descriptor(server));
    // An empty first line is treated like no line, and the started server is ended before the
    // throw.
    if (!number || number->empty()) {
        server.end_by_force();
        (void)server.wait();  // only reaped: it was ended by force
        throw std::runtime_error("Xvfb did not start");
    }
    server_ = std::move(server);
    display_ = ":" + *number;
}

XvfbServer::~XvfbServer() {
    // When no process is owned there is nothing to stop.
    if (!server_.owns_process()) return;
    platform::Native::signal_tree(server_, SIGTERM);
    (void)server_.wait();  // only reaped: it was asked to stop
}

bool request_window_close(const std::string& display, unsigned long window) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return false;
    XEvent event{};
    // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW is the standard X request for a
    // window to close.
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // The event goes straight to the window with no event mask, so it reaches the client that owns
    // the window.
    const bool sent = XSendEvent(x, window, False, NoEventMask, &event) != 0;
    // XSync flushes the request and waits for the server before the connection closes; sent only
    // reports whether XSendEvent accepted the event.
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}

}  // namespace qvk::test
