/*
 * Reads Linux's realtime clock in whole seconds, unless a replacement source is set. An atomic
 * flag spares the lock while none is set. A source is kept in a shared_ptr that readers copy under
 * the mutex and call outside it.
 */
#include "platform/clock.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

namespace qvk::platform {
namespace {

std::mutex source_mutex;
std::shared_ptr<std::function<std::uint64_t()>> source;
std::atomic<bool> replaced{false};

std::uint64_t system_seconds() {
    timespec ts{};
    // A failed read and a time before 1970 (negative tv_sec) both give 0; nanoseconds are dropped.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec);
}

}  // namespace

std::uint64_t unix_seconds() {
    // Fast path: with no replacement set, no lock is taken.
    if (!replaced.load(std::memory_order_acquire)) return system_seconds();
    std::shared_ptr<std::function<std::uint64_t()>> current;
    {
        std::lock_guard lock(source_mutex);
        current = source;
    }
    // current can be empty if the source was reset after the flag was read.
    return current ? (*current)() : system_seconds();
}

void set_unix_seconds_source(std::function<std::uint64_t()> fn) {
    std::lock_guard lock(source_mutex);
    if (fn) {
        // A fresh shared_ptr, so a reader that copied the old one keeps it alive until its call
        // ends.
        source = std::make_shared<std::function<std::uint64_t()>>(std::move(fn));
        replaced.store(true, std::memory_order_release);
    } else {
        source.reset();
        replaced.store(false, std::memory_order_release);
    }
}

}  // namespace qvk::platform
