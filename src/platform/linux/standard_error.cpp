/*
 * Writes text to standard error in full, retrying interrupted writes and stopping silently on any
 * other failure or a zero-byte write.
 */
#include "platform/standard_error.h"

#include <cerrno>

#include <unistd.h>

namespace qvk::platform {

void write_standard_error(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace qvk::platform
