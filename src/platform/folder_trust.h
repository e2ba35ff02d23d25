#pragma once
// Who else can change a folder.
//  - only_trusted_can_change: Linux: always true (the data directory's rule there is that it
//    exists). Windows: true when the folder and the folder that holds it are each owned by the
//    current user, the Administrators group or SYSTEM and their access lists grant no one else
//    a right to add, remove, rename or write what they hold or to change who may (write data,
//    add file, add subfolder, delete child, delete, write DAC, write owner, the generic rights
//    that include them; inherit-only entries aside, since they do not apply to the folder
//    itself). A missing or NULL access list, a folder that is a link or junction (its target
//    could be changed), or one whose security cannot be read counts as changeable by others.
//    A drive's root is not looked at: every user may add folders there.
#include <string>

namespace qvk::platform {

bool only_trusted_can_change(const std::string& folder);

}  // namespace qvk::platform
