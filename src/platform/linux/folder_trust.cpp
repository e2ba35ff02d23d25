/*
 * Answers true for every path without examining it.
 */
#include "platform/folder_trust.h"

namespace qvk::platform {

bool only_trusted_can_change(const std::string&) { return true; }

}  // namespace qvk::platform
