#pragma once
// The end of a program whose main thread cannot go on: the message on standard error, then
// platform::kFatalExitCode.
#include <exception>
#include <string_view>

namespace qvk {

// The message as one line on standard error, then the exit, without static destructors under
// the threads that may still run.
[[noreturn]] void fatal(std::string_view message) noexcept;

// Runs body; whatever it throws ends the program through fatal, with the exception's what(), or
// "unexpected failure" for one that is no std::exception, so that none reaches std::terminate.
template <class Body>
void run_or_fatal(Body&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        fatal(e.what());
    } catch (...) {
        fatal("unexpected failure");
    }
}

}  // namespace qvk
