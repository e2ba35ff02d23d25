#pragma once
// The exit code of a program whose main thread cannot go on: the panel when it stops, the
// desktop program when its window cannot be built or created.
namespace qvk::platform {

inline constexpr int kFatalExitCode = 101;

}  // namespace qvk::platform
