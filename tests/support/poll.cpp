/*
 * Calls the condition, then checks a steady-clock deadline, then sleeps, so even a zero timeout
 * tests the condition once.
 */
#include "support/poll.h"

#include <thread>

namespace qvk::test {

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds pause) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace qvk::test
