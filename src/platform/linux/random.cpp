#include "platform/random.h"

#include <stdexcept>

#include <openssl/rand.h>

namespace qvk::platform {

std::string secure_random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("secure random source failed");
    }
    return bytes;
}

}  // namespace qvk::platform
