/*
 * Raises the soft open-descriptor limit to the hard limit, quietly leaving both as they were when
 * reading or setting fails.
 */
#include "platform/resource_limits.h"

#include <sys/resource.h>

namespace qvk::platform {

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace qvk::platform
