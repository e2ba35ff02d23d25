#include "platform/resource_limits.h"

namespace qvk::platform {

// Windows sets no per-process limit on sockets or handles that a server would run into (the C
// runtime's stream limit concerns FILE streams, which the panel does not use): nothing to lift.
void raise_open_file_limit() {}

}  // namespace qvk::platform
