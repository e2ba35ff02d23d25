// The route table, and the two guards every request passes before it.
#include "panel/router.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "panel/assets.h"
#include "panel/auth.h"
#include "panel/handler.h"
#include "panel/headers.h"
#include "text/text.h"

namespace qvk {
namespace {

constexpr std::uint16_t kStatusOk = 200;
constexpr std::uint16_t kStatusBadRequest = 400;
constexpr std::uint16_t kStatusForbidden = 403;
constexpr std::uint16_t kStatusNotFound = 404;

constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
constexpr std::string_view kScriptContentType = "application/javascript; charset=utf-8";
constexpr const char* kDefaultDownloadDir = "models";

constexpr const char* kForeignHostText = "拒绝非本机地址访问";
constexpr const char* kCrossSiteText = "拒绝跨站请求";
constexpr const char* kNotAuthorisedText = "未登录或会话已过期";

// Host names a page served from this machine's loopback listener can carry (any port).
constexpr std::string_view kLocalHosts[] = {"127.0.0.1", "localhost", "[::1]"};
constexpr std::string_view kSameOriginScheme = "http://";

// What a route reads from the request, before any lock is taken.
enum Reads : unsigned { kNothing = 0, kBody = 1, kSession = 2, kClient = 4 };

enum class Lock { None, Auth };  // held by the router for the handler call

enum class Access {
    Open,           // anyone who passed the guards
    ActionChecked,  // the handler checks the control action's authorisation itself
    ControlRight,   // the router checks the control action's authorisation before the handler
};

struct Inputs {
    Json body;            // null unless the route reads it
    std::string session;  // the qvk_session cookie, "" when none
    std::string client;   // the client address of a login
};

struct Call {
    const PanelState& state;
    const Inputs& in;
    AuthState* auth;  // the locked record on Lock::Auth routes, null elsewhere
};

using Handler = HandlerReply (*)(const Call&);

struct Route {
    std::string_view method;
    std::string_view path;
    unsigned reads;
    Lock lock;
    Access access;
    Handler handler;
};

// The embedded bytes live as long as the program: sent without a copy.
HandlerReply page_file(std::string_view bytes, std::string_view content_type) {
    return raw_reply(kStatusOk, content_type, bytes);
}

HandlerReply index_page(const Call&) { return page_file(assets::index_html, kHtmlContentType); }
HandlerReply page_script(const Call&) { return page_file(assets::app_js, kScriptContentType); }
HandlerReply chart_library(const Call&) { return page_file(assets::chart_js, kScriptContentType); }

HandlerReply state_answer(const Call& c) { return handle_state(c.state.model_status); }
HandlerReply health_answer(const Call& c) { return handle_health(c.state.model_status); }
HandlerReply history_answer(const Call& c) { return handle_history(c.state.history); }
HandlerReply logs_answer(const Call&) { return handle_logs(); }
HandlerReply me_answer(const Call&) { return handle_me(); }
HandlerReply download_status_answer(const Call& c) { return json_reply(kStatusOk, download_status(c.state.downloads)); }
HandlerReply engines_answer(const Call&) { return json_reply(kStatusOk, download_engines()); }

HandlerReply login(const Call& c) { return handle_login(*c.auth, c.in.client, c.in.body); }
HandlerReply logout(const Call& c) { return handle_logout(*c.auth, c.in.session); }
HandlerReply action(const Call& c) { return handle_action(*c.auth, c.in.session, c.in.body); }

HandlerReply download_start(const Call& c) {
    return outcome_reply(start_download(c.state.downloads, body_text(c.in.body, "url"), body_dir(c.in.body)),
                         OutcomeStatus::FromOk);
}

HandlerReply download_cancel(const Call& c) {
    return outcome_reply(cancel_download(c.state.downloads), OutcomeStatus::AlwaysOk);
}

HandlerReply repo_list(const Call& c) { return listing_reply(list_repo_files(body_text(c.in.body, "repo"))); }

HandlerReply repo_start(const Call& c) {
    return outcome_reply(start_repo_download(c.state.downloads, body_text(c.in.body, "repo"),
                                             selected_files(c.in.body), body_dir(c.in.body)),
                         OutcomeStatus::FromOk);
}

// Cancel reads its body only for the "token" of the authorisation.
constexpr Route kRoutes[] = {
    // method path                       reads               lock        access                 handler
    {"GET",  "/",                        kNothing,           Lock::None, Access::Open,          index_page},
    {"GET",  "/app.js",                  kNothing,           Lock::None, Access::Open,          page_script},
    {"GET",  "/chart.js",                kNothing,           Lock::None, Access::Open,          chart_library},
    {"GET",  "/api/state",               kNothing,           Lock::None, Access::Open,          state_answer},
    {"GET",  "/api/health",              kNothing,           Lock::None, Access::Open,          health_answer},
    {"GET",  "/api/history",             kNothing,           Lock::None, Access::Open,          history_answer},
    {"GET",  "/api/logs",                kNothing,           Lock::None, Access::Open,          logs_answer},
    {"GET",  "/api/me",                  kNothing,           Lock::None, Access::Open,          me_answer},
    {"GET",  "/api/download/status",     kNothing,           Lock::None, Access::Open,          download_status_answer},
    {"GET",  "/api/download/engines",    kNothing,           Lock::None, Access::Open,          engines_answer},
    {"POST", "/api/login",               kBody | kClient,    Lock::Auth, Access::Open,          login},
    {"POST", "/api/logout",              kSession,           Lock::Auth, Access::Open,          logout},
    {"POST", "/api/action",              kBody | kSession,   Lock::Auth, Access::ActionChecked, action},
    {"POST", "/api/download/start",      kBody | kSession,   Lock::None, Access::ControlRight,  download_start},
    {"POST", "/api/download/cancel",     kBody | kSession,   Lock::None, Access::ControlRight,  download_cancel},
    {"POST", "/api/download/repo/list",  kBody,              Lock::None, Access::Open,          repo_list},
    {"POST", "/api/download/repo/start", kBody | kSession,   Lock::None, Access::ControlRight,  repo_start},
};

// The authorisation needs the body's "token" and the session cookie.
consteval bool authorised_routes_read_token_and_session() {
    for (const Route& r : kRoutes)
        if (r.access != Access::Open && (r.reads & (kBody | kSession)) != (kBody | kSession)) return false;
    return true;
}
static_assert(authorised_routes_read_token_and_session());

const Route* find_route(const RawRequest& request) {
    const std::string_view target = request.target;
    const std::string_view path = target.substr(0, target.find('?'));
    for (const Route& r : kRoutes)
        if (r.method == request.method && r.path == path) return &r;
    return nullptr;
}

// host[:port]: a bracketed host ("[::1]:8090") ends at its "]" (then ":" or the end), any other at its first ":".
std::string_view host_part(std::string_view host_value) {
    if (!host_value.starts_with('[')) return host_value.substr(0, host_value.find(':'));
    const auto close = host_value.find(']');
    if (close == std::string_view::npos) return host_value;
    const std::string_view rest = host_value.substr(close + 1);
    return rest.empty() || rest.starts_with(':') ? host_value.substr(0, close + 1) : host_value;
}

bool is_local_host(std::string_view host_value) {
    const std::string host = ascii_lower(host_part(host_value));
    for (std::string_view local : kLocalHosts)
        if (host == local) return true;
    return false;
}

bool is_same_origin(std::string_view origin, std::optional<std::string_view> host_value) {
    if (!host_value || !origin.starts_with(kSameOriginScheme)) return false;
    return ascii_lower(origin.substr(kSameOriginScheme.size())) == ascii_lower(*host_value);
}

HandlerReply refusal(const char* text) { return json_reply(kStatusForbidden, {{"error", text}}); }

// A DNS-rebinding page names its own host; a cross-site page's POST carries its own origin.
std::optional<HandlerReply> guard_refusal(const RawRequest& request) {
    const auto host = first_header_value(request.headers, "host:");
    if (request.loopback_listener && host && !is_local_host(*host)) return refusal(kForeignHostText);
    if (request.method == "POST") {
        const auto origin = first_header_value(request.headers, "origin:");
        if (origin && !is_same_origin(*origin, host)) return refusal(kCrossSiteText);
    }
    return std::nullopt;
}

Inputs read_inputs(const Route& r, const RawRequest& request) {
    Inputs in;
    if (r.reads & kBody) in.body = parse_body(request.body);
    if (r.reads & kSession) in.session = session_token(request.headers);
    if (r.reads & kClient) in.client = client_address(request.headers, request.peer_address);
    return in;
}

// Takes and releases the AuthState lock before the route's own operation runs, so that no
// path holds two locks.
bool has_control_right(const PanelState& state, const Inputs& in) {
    const auto auth = state.auth.lock();
    return action_authorised(*auth, in.session, in.body);
}

HandlerReply not_authorised() {
    return json_reply(kStatusForbidden, {{"message", kNotAuthorisedText}, {"ok", false}});
}

}  // namespace

HandlerReply route(const RawRequest& request, const PanelState& state) {
    if (auto refused = guard_refusal(request)) return std::move(*refused);
    const Route* r = find_route(request);
    if (!r) return json_reply(kStatusNotFound, Json::object());

    const Inputs in = read_inputs(*r, request);
    if (r->access == Access::ControlRight && !has_control_right(state, in)) return not_authorised();
    if (r->lock == Lock::Auth) {
        const auto auth = state.auth.lock();
        return r->handler(Call{state, in, &*auth});
    }
    return r->handler(Call{state, in, nullptr});
}

Json parse_body(const std::string& body) { return parse_json(body).value_or(Json()); }

std::string body_text(const Json& body, const char* key) { return json_string_member(body, key).value_or(""); }

std::string body_dir(const Json& body) { return json_string_member(body, "dir").value_or(kDefaultDownloadDir); }

std::vector<SelectedFile> selected_files(const Json& body) {
    std::vector<SelectedFile> files;
    if (!body.is_object()) return files;
    const auto list = body.find("files");
    if (list == body.end() || !list->is_array()) return files;
    for (const Json& entry : *list) {
        if (entry.is_string()) {
            files.push_back({entry.get<std::string>(), 0});
        } else if (auto name = json_string_member(entry, "name")) {
            const auto size = entry.find("size");
            files.push_back({std::move(*name), size == entry.end() ? 0 : json_u64(*size).value_or(0)});
        }
    }
    return files;
}

HandlerReply outcome_reply(const DownloadOutcome& outcome, OutcomeStatus rule) {
    const bool answered_ok = outcome.ok || rule == OutcomeStatus::AlwaysOk;
    return json_reply(answered_ok ? kStatusOk : kStatusBadRequest,
                      {{"message", outcome.message}, {"ok", outcome.ok}});
}

HandlerReply listing_reply(Json listing) {
    const auto ok = listing.find("ok");
    const bool listed = ok != listing.end() && ok->is_boolean() && ok->get<bool>();
    return json_reply(listed ? kStatusOk : kStatusBadRequest, std::move(listing));
}

}  // namespace qvk
