#include "platform/thread.h"

#include <exception>

#include <pthread.h>

#include "platform/socket.h"

namespace qvk::platform {
namespace {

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

}  // namespace

std::optional<std::string> run_on_new_thread(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return os_error_text(rc);
    ThreadJob job{&body, nullptr};
    pthread_t thread;
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return os_error_text(rc);
    pthread_join(thread, nullptr);
    if (job.failure) std::rethrow_exception(job.failure);
    return std::nullopt;
}

}  // namespace qvk::platform
