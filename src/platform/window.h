#pragma once
// Desktop web-view windows: an application described by an AppContext, built once, whose
// event loop owns the main thread.
//
// Order of use, all on the main thread: AppBuilder, setup(hook), build(context), run(app).
//  - build: opens the display and checks the context (every start URL parses); the
//    Application, or an error text for the user. No window exists yet.
//  - run: enters the event loop and never returns. It creates every configured window (its
//    web view starts loading the window's start URL), then calls the setup hook exactly once.
//    When the last window has been closed the loop ends and the process exits with the loop's
//    exit code (0). A window that cannot be created ends the process with kFatalExitCode
//    (exit_code.h) and a message on standard error; the hook is then not called.
//  - Window and App handles are valid on the main thread while the loop runs; they own nothing.
//
// Web views: scripts on, developer extras off, no command of the program reachable from a
// page. Their data (cookies, local storage, cache) lives in a folder named after the identifier
// in the user's folder for application data, created when missing, and persists across starts.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvk::platform {

struct LogicalSize {
    int width = 0;
    int height = 0;
};

struct WindowConfig {
    std::string label;      // the name App::window finds it by
    std::string title;
    std::string start_url;  // parsed by build
    LogicalSize inner_size;
    LogicalSize min_inner_size;  // the user cannot make the client area smaller
};

// 8-bit RGBA pixels, rows top-down, width * height * 4 bytes.
struct RgbaIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

struct AppIdentity {
    std::string product_name;  // display name
    std::string version;
    std::string identifier;    // reverse-domain; names the web views' data folder
    std::string description;
};

struct AppContext {
    AppIdentity identity;
    std::vector<WindowConfig> windows;                 // created by run, in this order
    std::optional<RgbaIcon> default_icon;              // set on every window; none leaves the system's
    std::vector<std::string> global_scripts;           // run at document start in every top-level page
};

// The page-side interface object (window.__QVK__). Its invoke(command, args) returns a promise
// that is always rejected: the program grants no command to any page.
std::string_view global_interface_script();

// A PNG image as RGBA pixels; nullopt when it cannot be decoded. Safe on any thread.
[[nodiscard]] std::optional<RgbaIcon> decode_png_icon(std::string_view png);

// An absolute URL, as the system's URI parser reads it.
class Url {
public:
    // The URL, or the parser's error text; a relative reference does not parse.
    [[nodiscard]] static std::variant<Url, std::string> parse(std::string_view text);
    const std::string& text() const { return text_; }  // the serialised form

private:
    explicit Url(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

struct WindowHandle;  // the framework's window record

class Window {
public:
    explicit Window(WindowHandle* handle) : handle_(handle) {}
    // Makes the web view load url, replacing whatever it was loading; nullopt or the error text.
    [[nodiscard]] std::optional<std::string> navigate(const Url& url);

private:
    WindowHandle* handle_;
};

struct AppState;  // the framework's application record

class App {
public:
    explicit App(AppState* state) : state_(state) {}
    // The window configured under label that carries its web view, or nullopt.
    [[nodiscard]] std::optional<Window> window(std::string_view label);

private:
    AppState* state_;
};

using SetupHook = std::function<void(App&)>;  // must not throw

class Application;
[[noreturn]] void run(Application app);

class Application {
public:
    explicit Application(std::unique_ptr<AppState> state);
    Application(Application&&) noexcept;
    Application& operator=(Application&&) noexcept;
    ~Application();

private:
    friend void run(Application app);
    std::unique_ptr<AppState> state_;
};

class AppBuilder {
public:
    AppBuilder& setup(SetupHook hook);  // one hook; a second call replaces the first
    [[nodiscard]] std::variant<Application, std::string> build(AppContext context) &&;

private:
    SetupHook hook_;
};

}  // namespace qvk::platform
