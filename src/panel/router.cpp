// Placeholder until the route table lands: every request is answered 404 {}.
#include "panel/router.h"

namespace qvk {

HandlerReply route(const RawRequest&, const PanelState&) { return json_reply(404, Json::object()); }

Json parse_body(const std::string& body) { return parse_json(body).value_or(Json()); }

std::string body_text(const Json& body, const char* key) { return json_string_member(body, key).value_or(""); }

std::string body_dir(const Json& body) { return json_string_member(body, "dir").value_or("models"); }

std::vector<SelectedFile> selected_files(const Json&) { return {}; }

}  // namespace qvk
