/*
 * Reads errno into an OsError and renders an OsError as the strerror_r message followed by " (os
 * error N)".
 */
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace qvk::platform {

OsError last_os_error() { return OsError{errno}; }

std::string os_error_text(OsError error) {
    char buf[256];
    const char* msg = strerror_r(static_cast<int>(error.code), buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(error.code) + ")";
}

}  // namespace qvk::platform
