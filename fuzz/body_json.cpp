// The body reader of the POST routes and the keys the download routes take from it.
#include "fuzz_input.h"
#include "panel/download_handler.h"
#include "panel/router.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string body = qvk::fuzz::decoded(data, size);
    qvk::Json json = qvk::parse_body(body);
    (void)qvk::body_text(json, "url");
    (void)qvk::body_text(json, "repo");
    (void)qvk::body_dir(json);
    (void)qvk::selected_files(json);
    if (!json.is_null()) {
        // What was read must come back as one JSON value of the same content.
        auto again = qvk::parse_json(qvk::dump_json(json));
        if (!again || *again != json) std::abort();
    }
    return 0;
}
