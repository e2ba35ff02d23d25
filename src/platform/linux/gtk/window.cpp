// The window layer on GTK 3 and WebKitGTK 4.1.
#include "platform/window.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/exit_code.h"

namespace qvk::platform {

// The exit code once the main loop has ended because the last window closed.
constexpr int kLoopExitCode = 0;
constexpr int kDataDirMode = 0700;
constexpr const char* kCacheSubdir = "cache";
// The cookie database file name inside the data folder.
constexpr const char* kCookieFile = "cookies.sqlite";

// One per window. The window and view pointers become null when GTK destroys the window, so later
// calls can tell it is gone. last_page_end and reload_pending limit how often a lost page is
// reloaded.
struct WindowHandle {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;  // owned by window
    gint64 last_page_end = 0;       // monotonic µs of the last lost web process, 0 for none
    bool reload_pending = false;
};

// Owned by Application. The windows vector keeps every WindowHandle alive for the whole run,
// because signal handlers hold raw pointers to them. open_windows counts windows not yet
// destroyed.
struct AppState {
    AppContext context;
    SetupHook hook;
    std::vector<std::unique_ptr<WindowHandle>> windows;
    int open_windows = 0;
};

namespace {

// Prints the message, flushes every stream and ends at once with kFatalExitCode, running no
// destructors or atexit handlers.
[[noreturn]] void window_fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(nullptr);
    std::_Exit(kFatalExitCode);
}

// GLib strings and objects, released with g_free and g_object_unref.
struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

template <class T>
struct GObjectDeleter {
    void operator()(T* p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Copies the message before freeing the GError; a null error gives "unknown error".
std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// Defines window.__QVK__ as a frozen object whose invoke rejects every command with an error
// naming it. The property is neither writable nor configurable, so page scripts cannot replace it.
constexpr std::string_view kInterfaceScript = R"JS((() => {
  const refuse = (command) =>
    Promise.reject(new Error("command " + String(command) + " not allowed: no capability grants it"));
  const api = Object.freeze({ invoke: (command, args) => refuse(command) });
  Object.defineProperty(window, "__QVK__", { value: api, writable: false, configurable: false });
})();
)JS";

// The web views' shared network and storage setup, under $XDG_DATA_HOME/<identifier> (default
// ~/.local/share/<identifier>).
GObjectPtr<WebKitWebContext> make_web_context(const std::string& identifier) {
    GCharPtr root(g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr));
    GCharPtr cache(g_build_filename(root.get(), kCacheSubdir, nullptr));
    GCharPtr cookies(g_build_filename(root.get(), kCookieFile, nullptr));
    // A folder that cannot be made is only logged; the web context is still built.
    if (g_mkdir_with_parents(root.get(), kDataDirMode) != 0) {
        std::fprintf(stderr, "[window] cannot create %s; web data will not be kept\n", root.get());
    }
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", root.get(), "base-cache-directory", cache.get(), nullptr));
    // Cookies are kept in the SQLite file under the same root folder.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data.get()),
                                                 cookies.get(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return GObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data.get()));
}

// Each script is injected into the top frame only, at document start, ahead of the page's own
// scripts, with no allow or block lists.
GObjectPtr<WebKitUserContentManager> make_content_manager(const std::vector<std::string>& scripts) {
    GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
    for (const auto& source : scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager.get(), script);
        webkit_user_script_unref(script);
    }
    return manager;
}

GObjectPtr<WebKitSettings> make_settings() {
    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_javascript(settings.get(), TRUE);
    // No web inspector is offered.
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    return settings;
}

// Needs exactly width × height × 4 bytes of 8-bit RGBA with rows packed end to end: a 16×16 icon
// needs 1024 bytes. Bad dimensions or a wrong size give nullptr, and windows then get no icon.
GObjectPtr<GdkPixbuf> pixbuf_of(const RgbaIcon& icon) {
    const std::size_t expected = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
    if (icon.width <= 0 || icon.height <= 0 || icon.pixels.size() != expected) return nullptr;
    // g_bytes_new copies the pixels, so the pixbuf does not depend on the icon's vector.
    GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    GObjectPtr<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

// The last window to be destroyed ends gtk_main.
void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* state = static_cast<AppState*>(data);
    if (--state->open_windows == 0) gtk_main_quit();
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
        default: return "was ended";
    }
}

// A one-shot source. Clearing reload_pending first lets a later termination schedule another
// reload. A destroyed window has a null view and is left alone.
gboolean reload_page(gpointer data) {
    auto* handle = static_cast<WindowHandle*>(data);
    handle->reload_pending = false;
    if (handle->view == nullptr) return G_SOURCE_REMOVE;
    // The address asked for last, even when the process ended before that page first showed.
    const gchar* uri = webkit_web_view_get_uri(handle->view);
    if (uri != nullptr) {
        // The address is copied before loading, since the returned string belongs to the view.
        webkit_web_view_load_uri(handle->view, std::string(uri).c_str());
    } else {
        webkit_web_view_reload(handle->view);
    }
    return G_SOURCE_REMOVE;
}

// Without a web process the window keeps its last picture (or none) and answers nothing, so
// the page is loaded again; a page that keeps losing its process is retried only every few seconds.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    // 5 s in microseconds; divided by 1000 it becomes the 5000 ms that g_timeout_add takes.
    constexpr gint64 kRetryPause = 5 * G_USEC_PER_SEC;
    auto* handle = static_cast<WindowHandle*>(data);
    std::fprintf(stderr, "[window] the page's web process %s; loading the page again\n", termination_text(reason));
    std::fflush(stderr);
    // A reload already queued covers this termination as well.
    if (handle->reload_pending) return;
    const gint64 now = g_get_monotonic_time();
    // The time is measured from the previous termination. With a first loss, last_page_end is 0
    // and the reload runs when idle. A second loss 2 s later waits 5 s; a loss 7 s after the one
    // before reloads at once.
    const bool recent = handle->last_page_end != 0 && now - handle->last_page_end < kRetryPause;
    handle->last_page_end = now;
    handle->reload_pending = true;
    if (recent) {
        g_timeout_add(static_cast<guint>(kRetryPause / 1000), reload_page, handle);
    } else {
        g_idle_add(reload_page, handle);
    }
}

// Nulling both pointers makes navigate and App::window treat the window as gone; the view is
// destroyed along with its window.
void on_handle_destroyed(GtkWidget*, gpointer data) {
    auto* handle = static_cast<WindowHandle*>(data);
    handle->window = nullptr;
    handle->view = nullptr;
}

// Returns nullptr only if gtk_window_new fails. The minimum size is set both as a window hint and
// as the view's size request. Signal handlers get the raw handle pointer, which stays valid
// because run keeps every handle in state->windows. The count rises before the window shows, and
// loading starts after it shows.
std::unique_ptr<WindowHandle> create_window(const WindowConfig& config, WebKitWebContext* web_context,
                                            WebKitUserContentManager* content, WebKitSettings* settings,
                                            GdkPixbuf* icon, AppState* state) {
    auto handle = std::make_unique<WindowHandle>();
    handle->label = config.label;
    handle->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (handle->window == nullptr) return nullptr;
    GtkWindow* window = GTK_WINDOW(handle->window);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.inner_size.width, config.inner_size.height);
    GdkGeometry geometry{};
    geometry.min_width = config.min_inner_size.width;
    geometry.min_height = config.min_inner_size.height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (icon != nullptr) gtk_window_set_icon(window, icon);

    handle->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                "user-content-manager", content, "settings", settings, nullptr));
    gtk_widget_set_size_request(GTK_WIDGET(handle->view), config.min_inner_size.width, config.min_inner_size.height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(handle->view));

    g_signal_connect(handle->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), handle.get());
    g_signal_connect(handle->window, "destroy", G_CALLBACK(on_handle_destroyed), handle.get());
    g_signal_connect(handle->window, "destroy", G_CALLBACK(on_window_destroyed), state);
    ++state->open_windows;
    gtk_widget_show_all(handle->window);
    webkit_web_view_load_uri(handle->view, config.start_url.c_str());
    return handle;
}

}  // namespace

std::string_view global_interface_script() { return kInterfaceScript; }

// The whole buffer goes to the loader, and close is always called to finish it. Close gets the
// error pointer only when the write succeeded, because a GError that is already set must not be
// set again.
std::optional<RgbaIcon> decode_png_icon(std::string_view png) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return std::nullopt;
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
    ok = gdk_pixbuf_loader_close(loader.get(), ok ? &error : nullptr) && ok;
    if (error != nullptr) g_error_free(error);
    if (!ok) return std::nullopt;
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (decoded == nullptr) return std::nullopt;
    // An image without alpha gets an opaque alpha channel added; one with alpha takes a new
    // reference, so either way rgba owns one reference.
    GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                                 : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
    // Only 8-bit, 4-channel results are accepted.
    if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8 || gdk_pixbuf_get_n_channels(rgba.get()) != 4) {
        return std::nullopt;
    }
    RgbaIcon icon;
    icon.width = gdk_pixbuf_get_width(rgba.get());
    icon.height = gdk_pixbuf_get_height(rgba.get());
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
    const std::size_t row_bytes = static_cast<std::size_t>(icon.width) * 4;
    icon.pixels.reserve(row_bytes * static_cast<std::size_t>(icon.height));
    // Rows are copied one at a time because rowstride may exceed width × 4. The result is packed
    // at width × 4 bytes per row, the layout pixbuf_of expects.
    for (int y = 0; y < icon.height; ++y) {
        const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        icon.pixels.insert(icon.pixels.end(), row, row + row_bytes);
    }
    return icon;
}

// GLib's URI parser, the one the web view reads its URLs with.
std::variant<Url, std::string> Url::parse(std::string_view text) {
    GError* error = nullptr;
    GUri* uri = g_uri_parse(std::string(text).c_str(), G_URI_FLAGS_NONE, &error);
    if (uri == nullptr) return take_error(error);
    GCharPtr serialised(g_uri_to_string(uri));
    g_uri_unref(uri);
    return Url(serialised.get());
}

std::optional<std::string> Window::navigate(const Url& url) {
    // Error text when the handle is null or its window has been destroyed.
    if (handle_ == nullptr || handle_->view == nullptr) return std::string("the window is gone");
    webkit_web_view_load_uri(handle_->view, url.text().c_str());
    return std::nullopt;
}

// The first handle with this label whose view still exists; destroyed windows are skipped.
std::optional<Window> App::window(std::string_view label) {
    for (auto& handle : state_->windows) {
        if (handle->label == label && handle->view != nullptr) return Window(handle.get());
    }
    return std::nullopt;
}

Application::Application(std::unique_ptr<AppState> state) : state_(std::move(state)) {}
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;
Application::~Application() = default;

AppBuilder& AppBuilder::setup(SetupHook hook) {
    hook_ = std::move(hook);
    return *this;
}

// Every start URL is checked before GTK is touched, so a bad configuration fails with a message
// even without a display. The program and application names are set before gtk_init_check. The
// builder is consumed and its hook moved into the state.
std::variant<Application, std::string> AppBuilder::build(AppContext context) && {
    for (const auto& window : context.windows) {
        auto parsed = Url::parse(window.start_url);
        if (auto* error = std::get_if<std::string>(&parsed)) {
            return "start URL of window \"" + window.label + "\" does not parse: " + *error;
        }
    }
    g_set_prgname(context.identity.identifier.c_str());
    g_set_application_name(context.identity.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        // The error names the DISPLAY value when one is set.
        return std::string("cannot open display") + (display != nullptr ? std::string(" ") + display : std::string());
    }
    auto state = std::make_unique<AppState>();
    state->context = std::move(context);
    state->hook = std::move(hook_);
    return Application(std::move(state));
}

// Never returns. It builds one web context, content manager and settings shared by every window,
// then creates the windows in configuration order, and any failure is fatal. The setup hook runs
// once with an App view, and any exception from it is fatal. The main loop runs only while some
// window is still open. It then ends with _Exit(0).
void run(Application app) {
    AppState* state = app.state_.get();
    auto web_context = make_web_context(state->context.identity.identifier);
    auto content = make_content_manager(state->context.global_scripts);
    auto settings = make_settings();
    auto icon = state->context.default_icon ? pixbuf_of(*state->context.default_icon) : nullptr;

    for (const auto& config : state->context.windows) {
        auto handle = create_window(config, web_context.get(), content.get(), settings.get(), icon.get(), state);
        if (!handle) window_fatal("cannot create window \"" + config.label + "\"");
        state->windows.push_back(std::move(handle));
    }
    if (state->hook) {
        App handle(state);
        try {
            state->hook(handle);
        } catch (const std::exception& e) {
            window_fatal(std::string("setup hook failed: ") + e.what());
        } catch (...) {
            window_fatal("setup hook failed");
        }
    }
    if (state->open_windows > 0) gtk_main();
    // The panel's threads are still running: end without static destructors under them.
    std::fflush(nullptr);
    std::_Exit(kLoopExitCode);
}

}  // namespace qvk::platform
