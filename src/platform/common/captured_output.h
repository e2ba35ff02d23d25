#pragma once
// What run_to_end keeps of a captured stream, the same on every layer.
#include <cstddef>
#include <string>

namespace qvk::platform {

// Appends to sink unless the bytes would take it past kMaxCapturedBytes; false then. The sink
// grows by doubling up to the cap, so that the largest output allowed is held once plus a copy
// of its first half, never twice over.
bool append_capped(std::string& sink, const char* data, std::size_t size);

}  // namespace qvk::platform
