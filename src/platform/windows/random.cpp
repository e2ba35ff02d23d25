#include "platform/random.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <windows.h>
#include <bcrypt.h>

namespace qvk::platform {

std::string secure_random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t done = 0; done < count;) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(count - done, std::numeric_limits<ULONG>::max()));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data() + done), chunk,
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            throw std::runtime_error("secure random source failed");
        done += chunk;
    }
    return bytes;
}

}  // namespace qvk::platform
