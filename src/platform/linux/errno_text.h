#pragma once
// The Linux layer's errors: errno values.
#include <string>

#include "platform/os_error.h"

namespace qvk::platform {

inline std::string errno_text(int err) { return os_error_text(OsError{err}); }

}  // namespace qvk::platform
