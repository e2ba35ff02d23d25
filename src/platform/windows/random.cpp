/*
 * Fills a buffer from the system-preferred random generator, reached through the bcrypt table. It
 * returns false when the table is unavailable or any call fails.
 */
#include <algorithm>
#include <limits>

#include "platform/common/random_source.h"
#include "platform/windows/bcrypt.h"

namespace qvk::platform {

bool fill_secure_random(char* data, std::size_t size) {
    const windows::Bcrypt* bcrypt = windows::bcrypt();
    if (bcrypt == nullptr) return false;
    for (std::size_t done = 0; done < size;) {
        // One call takes at most ULONG's maximum, so larger buffers are filled in several calls.
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size - done, std::numeric_limits<ULONG>::max()));
        if (!BCRYPT_SUCCESS(bcrypt->gen_random(nullptr, reinterpret_cast<PUCHAR>(data + done), chunk,
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        done += chunk;
    }
    return true;
}

}  // namespace qvk::platform
