#include "platform/thread.h"

#include <exception>

#include <pthread.h>

#include "platform/common/thread_jobs.h"
#include "platform/linux/errno_text.h"

namespace qvk::platform {
namespace {

// Larger than glibc's stack cache (glibc.pthread.stack_cache_size, 40 MiB by default).
constexpr std::size_t kPastStackCache = std::size_t{64} << 20;

void* job_entry(void* job) {
    run_job(job);
    return nullptr;
}

void* detached_entry(void* task) {
    run_detached(task);
    return nullptr;
}

}  // namespace

std::optional<std::string> start_detached_task(std::size_t stack_bytes, std::unique_ptr<DetachedTask> task) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return errno_text(rc);
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, detached_entry, task.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return errno_text(rc);
    task.release();  // the thread owns it now
    return std::nullopt;
}

std::optional<std::string> run_on_new_thread(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return errno_text(rc);
    ThreadJob job{&body, nullptr};
    pthread_t thread;
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc == 0) rc = pthread_create(&thread, &attr, job_entry, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return errno_text(rc);
    pthread_join(thread, nullptr);
    if (job.failure) std::rethrow_exception(job.failure);
    return std::nullopt;
}

// Without a thread to spare, the stacks stay where they are: best effort, as the header says.
void release_cached_stacks() { (void)run_on_new_thread(kPastStackCache, [] {}); }

}  // namespace qvk::platform
