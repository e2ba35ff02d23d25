/*
 * Thread entry bodies: run_job calls the body through its pointer and keeps any exception in the
 * job for the thread that waits on it. run_detached takes the task into a unique_ptr, so the task
 * is destroyed once run returns.
 */
#include "platform/common/thread_jobs.h"

#include <memory>

#include "platform/thread.h"

namespace qvk::platform {

void run_job(void* job) noexcept {
    auto* running = static_cast<ThreadJob*>(job);
    try {
        (*running->body)();
    } catch (...) {
        // Kept rather than rethrown, so nothing escapes the noexcept entry and the waiting thread
        // can rethrow it.
        running->failure = std::current_exception();
    }
}

void run_detached(void* task) noexcept {
    std::unique_ptr<DetachedTask> owned(static_cast<DetachedTask*>(task));
    owned->run();
}

}  // namespace qvk::platform
