#pragma once
// The decision of only_trusted_can_change on one folder's security descriptor.
#include <windows.h>

namespace qvk::platform::windows {

// Whether the descriptor's owner is user, the Administrators group or SYSTEM and its access
// list lets no other account change the folder (see platform/folder_trust.h).
bool only_trusted_can_change(PSECURITY_DESCRIPTOR descriptor, PSID user);

}  // namespace qvk::platform::windows
