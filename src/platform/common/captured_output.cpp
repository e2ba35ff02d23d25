#include "platform/common/captured_output.h"

#include <algorithm>
#include <bit>

#include "platform/process.h"

namespace qvk::platform {

bool append_capped(std::string& sink, const char* data, std::size_t size) {
    if (size > kMaxCapturedBytes - sink.size()) return false;
    if (sink.size() + size > sink.capacity()) sink.reserve(std::min(std::bit_ceil(sink.size() + size), kMaxCapturedBytes));
    sink.append(data, size);
    return true;
}

}  // namespace qvk::platform
