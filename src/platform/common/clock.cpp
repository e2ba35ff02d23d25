/*
 * Makes the wall clock replaceable for the whole process: readers check an atomic flag without
 * locking and take the mutex only while a source is set. They copy the shared_ptr and call the
 * function outside the lock, so a concurrent replacement cannot destroy it mid-call.
 */
#include "platform/clock.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/common/clock_source.h"

namespace qvk::platform {
namespace {

std::mutex source_mutex;
std::shared_ptr<std::function<std::uint64_t()>> source;
std::atomic<bool> replaced{false};

}  // namespace

std::uint64_t unix_seconds() {
    if (!replaced.load(std::memory_order_acquire)) return system_unix_seconds();
    std::shared_ptr<std::function<std::uint64_t()>> current;
    {
        std::lock_guard lock(source_mutex);
        current = source;
    }
    // current can still be empty when the source was reset between the flag check and the lock.
    return current ? (*current)() : system_unix_seconds();
}

void set_unix_seconds_source(std::function<std::uint64_t()> fn) {
    std::lock_guard lock(source_mutex);
    if (fn) {
        source = std::make_shared<std::function<std::uint64_t()>>(std::move(fn));
        replaced.store(true, std::memory_order_release);
    } else {
        source.reset();
        replaced.store(false, std::memory_order_release);
    }
}

}  // namespace qvk::platform
