#pragma once
// The Linux layer's memory reading: the text of /proc/meminfo.
#include <optional>
#include <string>

#include "platform/system_info.h"

namespace qvk::platform {

// MemTotal and MemAvailable (kB x 1024) from /proc/meminfo text; nullopt unless both are present.
std::optional<MemoryReading> parse_meminfo(const std::string& text);

}  // namespace qvk::platform
