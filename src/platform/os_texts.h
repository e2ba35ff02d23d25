#pragma once
// The texts that differ between the systems: how to start the panel on another port, and what to
// install when no download engine is found.
#include <string_view>

namespace qvk::platform {

// The lines, each ending in "\n", that start the panel on port 8095.
std::string_view other_port_advice();

// The refusal when neither aria2c nor curl is on PATH.
std::string_view no_engine_text();

}  // namespace qvk::platform
