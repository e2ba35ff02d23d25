#!/usr/bin/env bash
# Builds (warnings are errors) and runs every test: the full suite on the normal build, the
# suite without browser, window and load tests under ASan+UBSan and under TSan, and the Windows
# panel, cross-built with MinGW-w64, under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A detached connection thread may be inside a short helper thread it joins (the stack
# release after a burst) when a test's process exits; TSan would report that helper as leaked.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0

scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVK_WERROR=ON -DQVK_REQUIRE_BROWSER_TESTS=ON -DQVK_BUILD_BENCH=ON
(cd build && ctest --output-on-failure -j "$jobs")

# Browser, window and load tests run once, on the normal build.
once='browser|desktop|load'
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DQVK_SANITIZE=address -DQVK_BUILD_DESKTOP=OFF -DQVK_WERROR=ON
(cd build-asan && ctest --output-on-failure -j "$jobs" -LE "$once")

scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DQVK_SANITIZE=thread -DQVK_BUILD_DESKTOP=OFF -DQVK_WERROR=ON
(cd build-tsan && ctest --output-on-failure -j "$jobs" -LE "$once")

scripts/build.sh build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQVK_WERROR=ON
(cd build-windows && ctest --output-on-failure -j "$jobs")
