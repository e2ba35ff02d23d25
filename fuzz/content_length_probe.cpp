// The last clean Content-Length in curl's header output for a probed URL.
#include "fuzz_input.h"
#include "panel/download_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qvk::content_length_from_headers(qvk::fuzz::bytes_of(data, size));
    return 0;
}
