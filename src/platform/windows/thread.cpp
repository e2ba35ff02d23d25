#include "platform/thread.h"

#include <exception>

#include <windows.h>

#include "platform/windows/error.h"

namespace qvk::platform {
namespace {

struct ThreadJob {
    const std::function<void()>* body;
    std::exception_ptr failure;
};

DWORD WINAPI run_job(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    try {
        (*job->body)();
    } catch (...) {
        job->failure = std::current_exception();
    }
    return 0;
}

DWORD WINAPI run_detached(void* arg) {
    std::unique_ptr<DetachedTask> task(static_cast<DetachedTask*>(arg));
    task->run();
    return 0;
}

// The size is the stack's reservation, as on Linux; without the flag Windows would take it as
// the part committed at once.
HANDLE start_thread(std::size_t stack_bytes, LPTHREAD_START_ROUTINE entry, void* arg) {
    return CreateThread(nullptr, stack_bytes, entry, arg, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
}

}  // namespace

std::optional<std::string> start_detached_task(std::size_t stack_bytes, std::unique_ptr<DetachedTask> task) {
    HANDLE thread = start_thread(stack_bytes, run_detached, task.get());
    if (thread == nullptr) return windows::last_error_text();
    task.release();  // the thread owns it now
    CloseHandle(thread);
    return std::nullopt;
}

std::optional<std::string> run_on_new_thread(std::size_t stack_bytes, const std::function<void()>& body) {
    ThreadJob job{&body, nullptr};
    HANDLE thread = start_thread(stack_bytes, run_job, &job);
    if (thread == nullptr) return windows::last_error_text();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    if (job.failure) std::rethrow_exception(job.failure);
    return std::nullopt;
}

void release_cached_stacks() {}

}  // namespace qvk::platform
