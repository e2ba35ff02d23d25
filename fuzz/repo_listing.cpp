// The repository listing built from the mirror's model-information reply.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "panel/download_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qvk::Json listing = qvk::repo_listing_from_reply("owner/name", qvk::fuzz::bytes_of(data, size));
    if (!listing.is_object() || !listing.contains("ok")) std::abort();
    (void)qvk::dump_json(listing);
    return 0;
}
