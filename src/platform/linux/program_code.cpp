/*
 * Linux library hooks: nothing to restrict, and no path counts as program code.
 */
#include "platform/program_code.h"

namespace qvk::platform {

void restrict_library_search() {}

bool loaded_by_program(const std::string&) { return false; }

}  // namespace qvk::platform
