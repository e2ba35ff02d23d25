#pragma once
// Errors the system reports, as a value of this layer's own that holds the system's own code.
// Only the layer that made one reads its code.
#include <string>

namespace qvk::platform {

struct OsError {
    long code = 0;
};

// The calling thread's last error, to be read right after the call that failed.
OsError last_os_error();

// "<system message> (os error <code>)"; "os error <code>" alone where the system has no text.
std::string os_error_text(OsError error);

}  // namespace qvk::platform
