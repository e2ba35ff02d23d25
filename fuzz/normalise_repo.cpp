// The repository name taken from an owner/name text or a hub or mirror URL.
#include "fuzz_input.h"
#include "panel/download_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The router hands over the body's "repo" string: valid UTF-8.
    std::string repo = qvk::normalise_repo(qvk::fuzz::decoded(data, size));
    if (repo.find('/') != std::string::npos) (void)qvk::resolve_url(repo, "config.json");
    return 0;
}
