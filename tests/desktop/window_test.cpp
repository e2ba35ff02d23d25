// build/quorvane under an X server of the test's own: the window, its size limits, its icon,
// the panel behind it and the end of the process when the window closes.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "panel_start.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/process_group.h"
#include "support/temp_dir.h"
#include "x_display.h"
#include "platform/linux/native.h"

namespace qvk::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The title must match exactly, because find_window anchors it with ^ and $.
constexpr const char* kTitle = "Quorvane · 设备管理面板";
constexpr const char* kIdentifier = "tech.tessarin.qvkpanel";
// Time limit for each external tool run through tool().
constexpr auto kToolLimit = 20s;
constexpr auto kWindowTimeout = 60s;
// How long a resize may take to reach the wanted size.
constexpr auto kSettleTimeout = 20s;
// _NET_WM_ICON holds one 32-bit value per pixel with alpha in the top byte; this value holds
// kIconRgba's four bytes in that order.
constexpr std::uint32_t kIconArgb = 0xFF104090;

// Client-area size in pixels, compared as a whole and printed as WxH in failure messages.
struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Size& s) { return out << s.width << "x" << s.height; }

platform::CommandResult tool(const std::string& program, const std::vector<std::string>& args) {
    return platform::run_to_end(program, args, kToolLimit, /*capture_stderr=*/true);
}

// Polls check until it gives a value or the time is up.
template <class Check>
auto poll(std::chrono::milliseconds timeout, Check check) -> decltype(check()) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto value = check();
        // The check runs at least once even with a zero timeout, and the last value, empty or not,
        // is returned, so callers see the final state.
        if (value || std::chrono::steady_clock::now() >= deadline) return value;
        std::this_thread::sleep_for(100ms);
    }
}

std::optional<unsigned long> find_window(const std::string& title) {
    // xdotool's --name takes a regular expression, so the anchors turn it into a whole-title
    // match.
    auto found = tool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
    if (found.exit_code != 0 || found.out.empty()) return std::nullopt;
    // stoul stops at the first newline, so when several windows match, the first id listed is
    // used.
    return std::stoul(found.out);
}

// The program's web page processes, by pid.
std::vector<pid_t> web_processes_of(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& process : test::running_processes()) {
        if (process.ppid == parent && process.command == "WebKitWebProces") found.push_back(process.pid);
    }
    return found;
}

std::optional<Size> client_size(unsigned long window) {
    auto info = tool("xwininfo", {"-id", std::to_string(window)});
    std::smatch w, h;
    // Static so that each pattern compiles once; each matches a line such as "  Width: 1320" that
    // follows a newline in xwininfo's output.
    static const std::regex width(R"(\n\s*Width: (\d+))"), height(R"(\n\s*Height: (\d+))");
    if (!std::regex_search(info.out, w, width) || !std::regex_search(info.out, h, height)) return std::nullopt;
    return Size{std::stoi(w[1]), std::stoi(h[1])};
}

std::optional<Size> settles_at(unsigned long window, Size wanted) {
    auto last = client_size(window);
    // The last size seen is returned instead of poll's result, so a failed expectation prints
    // where the window stopped.
    poll(kSettleTimeout, [&] {
        last = client_size(window);
        return last == wanted;
    });
    return last;
}

// The window's pixels as RGB bytes.
std::string window_pixels(unsigned long window, const fs::path& file) {
    // import writes raw 8-bit RGB with no header, three bytes per pixel, into the file, which is
    // then read back whole.
    tool("import", {"-window", std::to_string(window), "-depth", "8", "rgb:" + file.string()});
    return test::read_file(file);
}

bool shows_content(const std::string& rgb) {
    if (rgb.size() < 6) return false;
    // True once any pixel differs from the first, because a blank window is a single colour; with
    // fewer than two pixels the window counts as blank.
    for (std::size_t i = 3; i + 2 < rgb.size(); i += 3) {
        if (rgb.compare(i, 3, rgb, 0, 3) != 0) return true;
    }
    return false;
}

class DesktopWindow : public testing::Test {
protected:
    void SetUp() override {
        // The test process itself also points at the test's own X server, not only the program it
        // starts.
        ASSERT_EQ(platform::set_env("DISPLAY", xvfb_.display()), std::nullopt);
        fs::create_directories(dir_ / "work");
        fs::create_directories(dir_ / "home");
    }

    // Starts the program with arguments and stale panel variables, which must change nothing.
    void start() {
        // The fixture bin directory comes first in PATH, so programs there are found before system
        // ones of the same name.
        const std::string path = std::string(QVK_FIXTURE_DIR) + "/bin:" + platform::get_env("PATH").value_or("/usr/bin:/bin");
        // The QVK_ values and --port 9 would put the panel on port 9 with login if they were
        // obeyed; the tests expect the picked port and no-login mode instead.
        test::PanelOptions options((dir_ / "work").string(), {
            {"DISPLAY", xvfb_.display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", data_home().string()},
            {"PATH", path},
            {"FAKE_NVIDIA_SMI_FILE", std::string(QVK_FIXTURE_DIR) + "/two-gpus.csv"},
            {"QVK_BIND", "0.0.0.0:9"},
            {"QVK_PORT", "9"},
            {"QVK_NO_AUTH", "0"},
        });
        options.binary = QVK_DESKTOP_BINARY;
        options.args = {"--port", "9"};
        app_ = std::make_unique<test::PanelProcess>(std::move(options));
    }

    unsigned long wait_for_window() {
        auto window = poll(kWindowTimeout, [] { return find_window(kTitle); });
        // Returning 0 after recording a failure lets callers stop with ASSERT_NE instead of
        // reading an empty optional.
        if (!window) ADD_FAILURE() << "no window titled " << kTitle << "; log:\n" << app_->log();
        return window.value_or(0);
    }

    void expect_panel_on(std::uint16_t port) {
        EXPECT_TRUE(app_->wait_for_log("[http] listening on 127.0.0.1:" + std::to_string(port) + "\n")) << app_->log();
        EXPECT_NE(test::get(port, "/").status, 0) << "no answer on port " << port;
        // The body must contain "noauth":true despite the stale QVK_NO_AUTH of 0.
        EXPECT_NE(test::get(port, "/api/me").body.find("\"noauth\":true"), std::string::npos)
            << "the panel runs in no-login mode";
    }

    void expect_page_shown(unsigned long window) {
        // Captures into the same file each round until the picture holds more than one colour.
        bool shown = poll(kWindowTimeout, [&] { return shows_content(window_pixels(window, dir_ / "window.rgb")); });
        EXPECT_TRUE(shown) << "the window stays blank; log:\n" << app_->log();
    }

    fs::path data_home() const { return dir_ / "data"; }

    test::XvfbServer xvfb_;
    test::TempDir dir_;
    std::unique_ptr<test::PanelProcess> app_;
};

TEST_F(DesktopWindow, OpensThePanelAt1320By880AndKeepsAtLeast900By600) {
    // The port is picked before the start, because the program is expected to land on the same
    // port while the same ports are free.
    const std::uint16_t port = pick_port();
    start();
    const unsigned long window = wait_for_window();
    ASSERT_NE(window, 0u);
    // 1320 by 880 is the start size; the resize to 800 by 500 below must be clamped to the 900 by
    // 600 minimum, while 1500 by 1000 is taken unchanged.
    EXPECT_EQ(client_size(window), (Size{1320, 880}));
    expect_panel_on(port);
    expect_page_shown(window);

    tool("xdotool", {"windowsize", std::to_string(window), "800", "500"});
    EXPECT_EQ(settles_at(window, Size{900, 600}), (Size{900, 600}));
    tool("xdotool", {"windowsize", std::to_string(window), "1500", "1000"});
    EXPECT_EQ(settles_at(window, Size{1500, 1000}), (Size{1500, 1000})) << "no upper limit";
}

TEST_F(DesktopWindow, HeldFirstPortMovesPanelAndPageToTheNext) {
    // Holding the first free port makes pick_port return the next one, which is where the program
    // must put the panel.
    const std::uint16_t first = pick_port();
    auto address = platform::numeric_address("127.0.0.1", first);
    auto held = platform::listen_on(*address, kPortTestBacklog);
    ASSERT_TRUE(std::holds_alternative<platform::Socket>(held));
    const std::uint16_t next = pick_port();
    ASSERT_GT(next, first);

    start();
    const unsigned long window = wait_for_window();
    ASSERT_NE(window, 0u);
    expect_panel_on(next);
    // The held port takes connections but never answers: a page shows only from the panel's port.
    expect_page_shown(window);
}

TEST_F(DesktopWindow, LostWebProcessLoadsThePageAgain) {
    start();
    const unsigned long window = wait_for_window();
    ASSERT_NE(window, 0u);
    expect_page_shown(window);
    // The program must have exactly one web process child; killing it must lead to a new one and a
    // reload of the page.
    const auto first = web_processes_of(app_->pid());
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(::kill(first[0], SIGKILL), 0);

    EXPECT_TRUE(app_->wait_for_log("[window] the page's web process crashed; loading the page again\n")) << app_->log();
    auto next = poll(kWindowTimeout, [&] {
        auto now = web_processes_of(app_->pid());
        // Only a single child with a different pid counts as the replacement; if the old pid
        // remains or two children exist, polling goes on.
        return now.size() == 1 && now[0] != first[0] ? std::optional(now[0]) : std::nullopt;
    });
    EXPECT_TRUE(next) << "no new web process";
    expect_page_shown(window);
}

TEST_F(DesktopWindow, IconIsTheOpaqueBlueSquare) {
    start();
    const unsigned long window = wait_for_window();
    ASSERT_NE(window, 0u);
    auto icon = tool("xprop", {"-id", std::to_string(window), "-notype", "32c", "_NET_WM_ICON"});
    std::string expected = "_NET_WM_ICON = 32, 32";
    // Expected text: the size pair 32, 32, then 1024 copies of kIconArgb in decimal, each preceded
    // by ", ".
    for (int i = 0; i < 32 * 32; ++i) expected += ", " + std::to_string(kIconArgb);
    EXPECT_EQ(icon.out, expected + "\n");
}

TEST_F(DesktopWindow, ClosingTheWindowEndsTheProcessWithTheLoopsExitCode) {
    start();
    const unsigned long window = wait_for_window();
    ASSERT_NE(window, 0u);
    // The cookie store lives under XDG_DATA_HOME in a folder named by the identifier, so its
    // presence shows the web data folder in use before the window closes.
    const fs::path cookies = data_home() / kIdentifier / "cookies.sqlite";
    EXPECT_TRUE(poll(kWindowTimeout, [&] { return fs::exists(cookies); })) << "no cookie store in the web data folder";

    ASSERT_TRUE(test::request_window_close(xvfb_.display(), window));
    // A close request must end the process with code 0, and the cookie store must still exist
    // afterwards.
    EXPECT_EQ(app_->wait_exit(30s), 0) << app_->log();
    EXPECT_TRUE(fs::exists(cookies)) << "the web data folder is kept";
}

// Serves one page on 127.0.0.1 and records the targets of the requests it gets.
class PageServer {
public:
    // Port 0 takes any free loopback port, read back for url(); the serving thread starts last,
    // after listener_ and port_ are set.
    explicit PageServer(std::string page) : page_(std::move(page)) {
        auto bound = platform::listen_on(*platform::numeric_address("127.0.0.1", 0), kPortTestBacklog);
        listener_ = std::move(std::get<platform::Socket>(bound));
        auto local = platform::local_address(listener_);
        port_ = local->port();
        thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        ::shutdown(platform::Native::descriptor(listener_), SHUT_RDWR);
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    // The first recorded target after `skip` others that starts with prefix.
    std::optional<std::string> target(const std::string& prefix, std::size_t skip = 0) {
        std::lock_guard lock(mutex_);
        for (const auto& t : targets_) {
            // skip counts down only on matching targets, so skip 1 returns the second match; rfind
            // at position 0 is a prefix test.
            if (t.rfind(prefix, 0) == 0 && skip-- == 0) return t;
        }
        return std::nullopt;
    }

private:
    void serve() {
        for (;;) {
            auto accepted = platform::accept_connection(listener_);
            // Any failed accept ends the loop, which is how the destructor stops it.
            if (!std::holds_alternative<platform::Accepted>(accepted)) return;
            const auto& connection = std::get<platform::Accepted>(accepted).connection;
            char buffer[16384];
            // One read is taken as the request head; the target comes from its first line.
            const auto got = platform::receive_some(connection, buffer, sizeof buffer);
            const auto* n = std::get_if<std::size_t>(&got);
            if (n == nullptr || *n == 0) continue;
            std::string request(buffer, *n);
            // The target lies between the first two spaces of the request line, so "GET
            // /report?kept=none HTTP/1.1" gives "/report?kept=none".
            auto start = request.find(' ') + 1;
            std::string target = request.substr(start, request.find(' ', start) - start);
            {
                std::lock_guard lock(mutex_);
                targets_.push_back(target);
            }
            // Only / gets the page; /report and every other path get an empty 200 answer.
            const std::string body = target == "/" ? page_ : "";
            // A web view that went away before the answer asks again if it still wants it.
            (void)platform::send_all(connection, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                                 "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body);
        }
    }

    std::string page_;
    platform::Socket listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    // Request targets in arrival order, guarded by mutex_ because serve() appends from its own
    // thread while tests read them.
    std::vector<std::string> targets_;
};

// The page reports what it found in local storage and how the page-side interface answered.
constexpr const char* kProbePage = R"(<!DOCTYPE html><html><body><script>
const kept = localStorage.getItem('probe') || 'none';
localStorage.setItem('probe', 'kept');
const report = (answer) => fetch('/report?kept=' + kept + '&interface=' + typeof window.__QVK__ + '&answer=' +
                                 encodeURIComponent(answer));
window.__QVK__.invoke('plugin:window|close').then(() => report('granted'), (e) => report(e.message));
</script></body></html>)";

class WindowLayer : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(platform::set_env("DISPLAY", xvfb_.display()), std::nullopt); }

    // Runs the probe on the page until it has reported, then closes its window; the report.
    std::string run_probe(std::size_t earlier_reports) {
        // The probe's data folder lives in dir_, which every run within one test shares, and that
        // lets local storage carry over between runs.
        test::PanelOptions options(dir_.str(), {
            {"DISPLAY", xvfb_.display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"HOME", dir_.str()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
        });
        options.binary = QVK_WINDOW_PROBE;
        options.args = {server_.url()};
        test::PanelProcess probe(std::move(options));
        // Waits for a report past the earlier ones, so a second run does not read the first run's
        // report.
        auto report = poll(kWindowTimeout, [&] { return server_.target("/report?", earlier_reports); });
        auto window = poll(kWindowTimeout, [] { return find_window("window probe"); });
        EXPECT_TRUE(window) << probe.log();
        if (window) {
            EXPECT_TRUE(test::request_window_close(xvfb_.display(), *window));
            // After a close request the probe must exit with 0.
            EXPECT_EQ(probe.wait_exit(30s), 0) << probe.log();
        }
        return report.value_or("no report; log:\n" + probe.log());
    }

    test::XvfbServer xvfb_;
    test::TempDir dir_;
    // Constructed after xvfb_ and dir_ and destroyed before them, so its thread stops before the
    // temp dir and the X server go away.
    PageServer server_{kProbePage};
};

TEST_F(WindowLayer, PageInterfaceRefusesEveryCommand) {
    // The answer is the refusal message after encodeURIComponent: spaces become %20, ':' becomes
    // %3A and '|' becomes %7C.
    EXPECT_EQ(run_probe(0),
              "/report?kept=none&interface=object&answer="
              "command%20plugin%3Awindow%7Cclose%20not%20allowed%3A%20no%20capability%20grants%20it");
}

TEST_F(WindowLayer, LocalStorageIsKeptAcrossStarts) {
    // 19 characters take the report up to the kept value and the "&i" that follows it, so only the
    // kept value differs between the two runs.
    EXPECT_EQ(run_probe(0).substr(0, 19), "/report?kept=none&i");
    EXPECT_EQ(run_probe(1).substr(0, 19), "/report?kept=kept&i");
    // The folder is named by the identifier that window_probe sets.
    EXPECT_TRUE(fs::is_directory(dir_ / "data" / "qvk.window.probe" / "storage")) << "kept in the identifier's folder";
}

TEST(DesktopProgram, WithoutADisplayBuildingFailsWith101) {
    test::TempDir dir;
    test::PanelOptions options(dir.str(), {
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"HOME", dir.str()},
        {"XDG_DATA_HOME", dir.str()},
        {"PATH", std::string(QVK_FIXTURE_DIR) + "/bin:" + platform::get_env("PATH").value_or("/usr/bin:/bin")},
    });
    options.binary = QVK_DESKTOP_BINARY;
    test::PanelProcess app(std::move(options));
    // With neither DISPLAY nor WAYLAND_DISPLAY set, building fails and the program exits with 101,
    // the same code window_probe returns on a build error.
    EXPECT_EQ(app.wait_exit(60s), 101);
    EXPECT_NE(app.log().find("Quorvane启动失败: cannot open display"), std::string::npos) << app.log();
}

}  // namespace
}  // namespace qvk::desktop
