#pragma once
// Threads with a chosen stack size.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace qvk::platform {

// Runs body on a new thread whose stack reserves stack_bytes and blocks until it has ended.
// nullopt when the body ran (an exception it throws is rethrown here, on the caller's
// thread); the system's error text when the thread could not be created.
std::optional<std::string> run_on_new_thread(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace qvk::platform
