// The cookie and X-Forwarded-For readers over a request's joined header lines.
#include "fuzz_input.h"
#include "panel/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the peer: X-Forwarded-For counts only from a loopback one.
    static const char* const kPeers[] = {"127.0.0.1", "::1", "192.0.2.7", "127.255.0.1"};
    const char* peer = kPeers[data[0] % 4];
    std::string headers = qvk::fuzz::decoded(data + 1, size - 1);
    (void)qvk::session_token(headers);
    (void)qvk::client_address(headers, peer);
    return 0;
}
