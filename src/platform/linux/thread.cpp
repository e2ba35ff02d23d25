#include "platform/thread.h"

#include <exception>

#include <pthread.h>

#include "platform/linux/errno_text.h"

namespace qvk::platform {
namespace {

// Larger than glibc's stack cache (glibc.pthread.stack_cache_size, 40 MiB by default).
constexpr std::size_t kPastStackCache = std::size_t{64} << 20;

struct ThreadJob {
    const std::function<void()>* body;
    std::exception_ptr failure;
};

void* run_job(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    try {
        (*job->body)();
    } catch (...) {
        job->failure = std::current_exception();
    }
    return nullptr;
}

void* run_detached(void* arg) {
    std::unique_ptr<DetachedTask> task(static_cast<DetachedTask*>(arg));
    task->run();
    return nullptr;
}

}  // namespace

std::optional<std::string> start_detached_task(std::size_t stack_bytes, std::unique_ptr<DetachedTask> task) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return errno_text(rc);
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, run_detached, task.get());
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
    if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return errno_text(rc);
    pthread_join(thread, nullptr);
    if (job.failure) std::rethrow_exception(job.failure);
    return std::nullopt;
}

void release_cached_stacks() { (void)run_on_new_thread(kPastStackCache, [] {}); }

}  // namespace qvk::platform
