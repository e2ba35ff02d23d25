#include <openssl/rand.h>

#include "platform/common/random_source.h"

namespace qvk::platform {

// OpenSSL's generator, which the kernel's random source seeds.
bool fill_secure_random(char* data, std::size_t size) {
    return size == 0 || RAND_bytes(reinterpret_cast<unsigned char*>(data), static_cast<int>(size)) == 1;
}

}  // namespace qvk::platform
