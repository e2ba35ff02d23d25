#include "platform/thread.h"

#include <exception>

#include <windows.h>

#include "platform/common/thread_jobs.h"
#include "platform/windows/error.h"

namespace qvk::platform {
namespace {

DWORD WINAPI job_entry(void* job) {
    run_job(job);
    return 0;
}

DWORD WINAPI detached_entry(void* task) {
    run_detached(task);
    return 0;
}

// The size is the stack's reservation, as on Linux; without the flag Windows would take it as
// the part committed at once.
HANDLE start_thread(std::size_t stack_bytes, LPTHREAD_START_ROUTINE entry, void* arg) {
    return CreateThread(nullptr, stack_bytes, entry, arg, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
}

}  // namespace

std::optional<std::string> start_detached_task(std::size_t stack_bytes, std::unique_ptr<DetachedTask> task) {
    HANDLE thread = start_thread(stack_bytes, detached_entry, task.get());
    if (thread == nullptr) return windows::last_error_text();
    task.release();  // the thread owns it now
    CloseHandle(thread);
    return std::nullopt;
}

std::optional<std::string> run_on_new_thread(std::size_t stack_bytes, const std::function<void()>& body) {
    ThreadJob job{&body, nullptr};
    HANDLE thread = start_thread(stack_bytes, job_entry, &job);
    if (thread == nullptr) return windows::last_error_text();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    if (job.failure) std::rethrow_exception(job.failure);
    return std::nullopt;
}

void release_cached_stacks() {}

}  // namespace qvk::platform
