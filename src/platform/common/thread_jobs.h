#pragma once
// What the threads of thread.h run, in both layers alike; each layer's entry function hands its
// argument on to run_job or run_detached.
#include <exception>
#include <functional>

namespace qvk::platform {

// The body of run_on_new_thread, and what it threw, for the thread that waits for it.
struct ThreadJob {
    const std::function<void()>* body;
    std::exception_ptr failure;
};

// Runs the ThreadJob at job, keeping what its body throws.
void run_job(void* job) noexcept;

// Runs the DetachedTask at task, which it owns from then on, and destroys it.
void run_detached(void* task) noexcept;

}  // namespace qvk::platform
