/*
 * Hashes with OpenSSL's EVP_Digest into an EVP_MAX_MD_SIZE buffer, then cuts it to the reported
 * length, 32 bytes for SHA-256. The comparison uses CRYPTO_memcmp, whose time does not depend on
 * where bytes differ.
 */
#include "platform/crypto.h"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace qvk::platform {

std::string sha256(std::string_view bytes) {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                   EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    digest.resize(length);
    return digest;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // The size check returns at once for unequal lengths, so only the comparison of equal-length
    // texts is constant in time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qvk::platform
