#pragma once
// Waiting for a condition: every test that waits does it so, with a generous limit, never for
// a fixed time.
#include <chrono>
#include <functional>

namespace qvk::test {

// Calls until done() holds or timeout passes; whether it held.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds pause = std::chrono::milliseconds(100));

}  // namespace qvk::test
