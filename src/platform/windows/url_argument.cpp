/*
 * Percent-encodes a URL so that it passes as one argument. Printable ASCII other than the two
 * quote marks stays as it is. Every other byte, space and controls included, becomes % followed by
 * two upper-case hex digits.
 */
#include "platform/url_argument.h"

namespace qvk::platform {

std::string url_argument(std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7f && c != '"' && c != '\'') {
            out.push_back(c);
            continue;
        }
        out.push_back('%');
        // The high half-byte comes first, so a space (0x20) becomes "%20" and a quote (0x27)
        // becomes "%27".
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0f]);
    }
    return out;
}

}  // namespace qvk::platform
