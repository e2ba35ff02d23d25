#pragma once
// run_to_end on every layer: what it keeps of a captured stream, and the part each layer gives.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace qvk::platform {

// What one read of a captured stream takes at most, into a buffer on the heap: runs happen on
// connection threads, whose stacks are kept small.
inline constexpr std::size_t kPipeChunk = 65536;

// Appends to sink unless the bytes would take it past kMaxCapturedBytes; false then. The sink
// grows by doubling up to the cap, so that the largest output allowed is held once plus a copy
// of its first half, never twice over.
[[nodiscard]] bool append_capped(std::string& sink, const char* data, std::size_t size);

// Each layer's part of run_to_end: reads the captured streams of child into result and waits for
// its exit until deadline. true with the exit code in result when it ended by itself; false with
// timed_out or output_capped set when it must be ended.
[[nodiscard]] bool collect_run(Child& child, std::chrono::steady_clock::time_point deadline, CommandResult& result);

}  // namespace qvk::platform
