#pragma once
// Limits the operating system sets on the process.
//  - raise_open_file_limit: lifts the soft limit on open descriptors to the hard limit, so
//    that a low default (1024 or less) does not starve a server of connections. A failure
//    leaves the limit as it was and is not reported.
namespace qvk::platform {

void raise_open_file_limit();

}  // namespace qvk::platform
