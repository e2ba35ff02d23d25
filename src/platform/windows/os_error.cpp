/*
 * Reads the thread's last Windows error code as an OsError and turns such codes into text.
 */
#include "platform/os_error.h"

#include <windows.h>

#include "platform/windows/error.h"

namespace qvk::platform {

OsError last_os_error() { return OsError{static_cast<long>(GetLastError())}; }

std::string os_error_text(OsError error) { return windows::error_text(static_cast<unsigned long>(error.code)); }

}  // namespace qvk::platform
