/*
 * Throws rather than return a string whose bytes the secure source did not fill.
 */
#include "platform/random.h"

#include <stdexcept>

#include "platform/common/random_source.h"

namespace qvk::platform {

std::string secure_random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (!fill_secure_random(bytes.data(), count)) throw std::runtime_error("secure random source failed");
    return bytes;
}

}  // namespace qvk::platform
