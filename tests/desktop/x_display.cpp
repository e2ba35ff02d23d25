#include "x_display.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <X11/Xlib.h>

namespace qvk::test {
namespace {

constexpr int kFirstDisplay = 60;
constexpr int kLastDisplay = 200;
constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr const char* kScreen = "1920x1080x24";

bool display_in_use(int n) {
    return std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
           std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n));
}

// Waits for the server's socket; false when the server ended first (another took the number).
bool wait_for_socket(platform::Child& server, int n) {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    while (std::chrono::steady_clock::now() < deadline) {
        if (server.try_wait()) return false;
        if (std::filesystem::exists(socket)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

XvfbServer::XvfbServer() {
    for (int n = kFirstDisplay; n <= kLastDisplay; ++n) {
        if (display_in_use(n)) continue;
        const std::string display = ":" + std::to_string(n);
        auto started = platform::spawn("Xvfb", {display, "-screen", "0", kScreen, "-nolisten", "tcp"});
        if (auto* error = std::get_if<std::string>(&started)) throw std::runtime_error("cannot start Xvfb: " + *error);
        auto& server = std::get<platform::Child>(started);
        if (wait_for_socket(server, n)) {
            server_ = std::move(server);
            display_ = display;
            return;
        }
        server.signal_group(SIGKILL);
        server.wait();
    }
    throw std::runtime_error("no display number free for Xvfb");
}

XvfbServer::~XvfbServer() {
    if (!server_.owns_process()) return;
    server_.signal_group(SIGTERM);
    server_.wait();
}

bool request_window_close(const std::string& display, unsigned long window) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(x, window, False, NoEventMask, &event) != 0;
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}

}  // namespace qvk::test
