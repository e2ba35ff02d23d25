#pragma once
// Threads with a chosen stack size: the size is what the thread's stack reserves.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qvk::platform {

// For long-lived threads that need no smaller stack: what a thread gets by default on Linux.
inline constexpr std::size_t kDefaultStackBytes = std::size_t{8} << 20;

// Runs body on a new thread whose stack reserves stack_bytes and blocks until it has ended.
// nullopt when the body ran (an exception it throws is rethrown here, on the caller's
// thread); the system's error text when the thread could not be created.
[[nodiscard]] std::optional<std::string> run_on_new_thread(std::size_t stack_bytes,
                                                           const std::function<void()>& body);

// Returns to the system the stacks of ended threads that are kept for reuse (Linux: glibc
// keeps up to 40 MiB of them, each with a few pages still resident, and drops the unused ones
// once the cache grows past that; a thread with a stack larger than the cache makes it do so.
// Windows: no-op, a stack goes with its thread). Costs a thread start; for idle moments. A
// failure leaves the stacks where they were and is not reported.
void release_cached_stacks();

struct DetachedTask {
    virtual ~DetachedTask() = default;
    virtual void run() noexcept = 0;
};
[[nodiscard]] std::optional<std::string> start_detached_task(std::size_t stack_bytes,
                                                             std::unique_ptr<DetachedTask> task);

// Runs body (which must not throw) on a new detached thread whose stack reserves stack_bytes.
// The system's error text when the thread cannot be created; body is then destroyed unrun.
template <class Body>
[[nodiscard]] std::optional<std::string> start_detached(std::size_t stack_bytes, Body body) {
    struct Task final : DetachedTask {
        explicit Task(Body&& b) : body(std::move(b)) {}
        void run() noexcept override { body(); }
        Body body;
    };
    return start_detached_task(stack_bytes, std::make_unique<Task>(std::move(body)));
}

}  // namespace qvk::platform
