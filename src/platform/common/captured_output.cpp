/*
 * Runs a program to its end while bounding what it may write: run_to_end spawns it as the owner of
 * its process tree, leaves reading the streams and waiting to the layer's collect_run, and ends
 * the whole tree by force when that reports a timeout or a full sink. append_capped is the only
 * guard on how large a captured stream grows.
 */
#include "platform/common/captured_output.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <variant>

namespace qvk::platform {

bool append_capped(std::string& sink, const char* data, std::size_t size) {
    // Compared against the room left rather than as a sum, so a huge size cannot wrap the addition
    // around.
    if (size > kMaxCapturedBytes - sink.size()) return false;
    // Growing to the next power of two keeps appends amortized: 600 bytes held and 100 more with
    // capacity 640 reserve bit_ceil(700) = 1024.
    if (sink.size() + size > sink.capacity()) sink.reserve(std::min(std::bit_ceil(sink.size() + size), kMaxCapturedBytes));
    sink.append(data, size);
    return true;
}

CommandResult run_to_end(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit, bool capture_stderr) {
    CommandResult result;
    SpawnOptions options;
    options.capture_stdout = true;
    options.capture_stderr = capture_stderr;
    options.own_process_tree = true;  // so that the limit and the cap end all of it
    auto spawned = spawn(program, args, options);
    if (auto* error = std::get_if<std::string>(&spawned)) {
        result.start_error = *error;
        return result;
    }
    result.started = true;
    Child& child = std::get<Child>(spawned);
    if (collect_run(child, std::chrono::steady_clock::now() + limit, result)) return result;
    child.end_by_force();
    // The wait still follows the forced end, so the exit code is recorded and the child is not
    // left unreaped.
    result.exit_code = child.wait();
    return result;
}

}  // namespace qvk::platform
