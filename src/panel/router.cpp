// The route table and its dispatch.
#include "panel/router.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "panel/action.h"
#include "panel/answers.h"
#include "panel/assets.h"
#include "panel/auth.h"
#include "panel/download_handler.h"
#include "panel/guards.h"

namespace qvk {
namespace {

constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
constexpr std::string_view kScriptContentType = "application/javascript; charset=utf-8";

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

// Cancel reads its body only for the "token" of the authorisation.
constexpr Route kRoutes[] = {
    // method path                       reads               lock        access
    {"GET",  "/",                        kNothing,           Lock::None, Access::Open,
     [](const Call&) { return page_file(assets::index_html, kHtmlContentType); }},
    {"GET",  "/app.js",                  kNothing,           Lock::None, Access::Open,
     [](const Call&) { return page_file(assets::app_js, kScriptContentType); }},
    {"GET",  "/chart.js",                kNothing,           Lock::None, Access::Open,
     [](const Call&) { return page_file(assets::chart_js, kScriptContentType); }},
    {"GET",  "/api/state",               kNothing,           Lock::None, Access::Open,
     [](const Call& c) { return handle_state(c.state.model_status); }},
    {"GET",  "/api/health",              kNothing,           Lock::None, Access::Open,
     [](const Call& c) { return handle_health(c.state.model_status); }},
    {"GET",  "/api/history",             kNothing,           Lock::None, Access::Open,
     [](const Call& c) { return handle_history(c.state.history); }},
    {"GET",  "/api/logs",                kNothing,           Lock::None, Access::Open,
     [](const Call&) { return handle_logs(); }},
    {"GET",  "/api/me",                  kNothing,           Lock::None, Access::Open,
     [](const Call&) { return handle_me(); }},
    {"GET",  "/api/download/status",     kNothing,           Lock::None, Access::Open,
     [](const Call& c) { return handle_download_status(c.state.downloads); }},
    {"GET",  "/api/download/engines",    kNothing,           Lock::None, Access::Open,
     [](const Call&) { return handle_download_engines(); }},
    {"POST", "/api/login",               kBody | kClient,    Lock::Auth, Access::Open,
     [](const Call& c) { return handle_login(*c.auth, c.in.client, c.in.body); }},
    {"POST", "/api/logout",              kSession,           Lock::Auth, Access::Open,
     [](const Call& c) { return handle_logout(*c.auth, c.in.session); }},
    {"POST", "/api/action",              kBody | kSession,   Lock::Auth, Access::ActionChecked,
     [](const Call& c) { return handle_action(*c.auth, c.in.session, c.in.body); }},
    {"POST", "/api/download/start",      kBody | kSession,   Lock::None, Access::ControlRight,
     [](const Call& c) { return handle_download_start(c.state.downloads, c.in.body); }},
    {"POST", "/api/download/cancel",     kBody | kSession,   Lock::None, Access::ControlRight,
     [](const Call& c) { return handle_download_cancel(c.state.downloads); }},
    {"POST", "/api/download/repo/list",  kBody,              Lock::None, Access::Open,
     [](const Call& c) { return handle_repo_list(c.in.body); }},
    {"POST", "/api/download/repo/start", kBody | kSession,   Lock::None, Access::ControlRight,
     [](const Call& c) { return handle_repo_start(c.state.downloads, c.in.body); }},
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

}  // namespace

HandlerReply route(const RawRequest& request, const PanelState& state) {
    if (auto refused = guard_refusal(request)) return std::move(*refused);
    const Route* r = find_route(request);
    if (!r) return json_reply(kStatusNotFound, Json::object());

    const Inputs in = read_inputs(*r, request);
    if (r->access == Access::ControlRight && !has_control_right(state, in))
        return control_right_refusal(RefusalForm::Outcome);
    if (r->lock == Lock::Auth) {
        const auto auth = state.auth.lock();
        return r->handler(Call{state, in, &*auth});
    }
    return r->handler(Call{state, in, nullptr});
}

Json parse_body(const std::string& body) { return parse_json(body).value_or(Json()); }

}  // namespace qvk
