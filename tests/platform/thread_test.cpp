// Threads with a chosen stack size.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/thread.h"

namespace qvk::platform {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kFrameBytes = 64 * 1024;
// Far more than any system gives a thread by default (Linux 8 MiB, Windows 1 MiB).
constexpr std::size_t kLargeStack = 64 * kMiB;
// No system can reserve half the address space for a stack, so starting a thread with this size
// must fail.
constexpr std::size_t kImpossibleStack = SIZE_MAX / 2;

// 48 MiB / 64 KiB = 768 frames: more than a default stack holds, but less than the 64 MiB
// reserved.
constexpr unsigned kDeepFrames = 48 * kMiB / kFrameBytes;

// Uses frames * kFrameBytes of stack; gives back how many frames kept what they wrote.
[[gnu::noinline]] unsigned deep(unsigned frames) {
    // volatile keeps the frame and its writes from being optimized away. Writing one byte every
    // 4096 bytes touches each page of the frame.
    volatile unsigned char frame[kFrameBytes];
    for (std::size_t i = 0; i < kFrameBytes; i += 4096) frame[i] = static_cast<unsigned char>(frames);
    // The deeper frames run before frame[0] is read back. A frame that overlapped another would
    // then show another frame's count. For example, deep(1) gives 0 + 1 = 1.
    const unsigned below = frames > 1 ? deep(frames - 1) : 0;
    return below + (frame[0] == static_cast<unsigned char>(frames) ? 1 : 0);
}

TEST(RunOnNewThread, TheStackHoldsWhatItReserves) {
    unsigned intact = 0;
    // The check of intact after the call relies on the body having finished by the time
    // run_on_new_thread returns.
    EXPECT_EQ(run_on_new_thread(kLargeStack, [&] { intact = deep(kDeepFrames); }), std::nullopt);
    EXPECT_EQ(intact, kDeepFrames);
}

TEST(RunOnNewThread, RethrowsTheBodysException) {
    // The exception thrown on the new thread reaches the caller with its own type.
    EXPECT_THROW((void)run_on_new_thread(kMiB, [] { throw std::invalid_argument("from the body"); }),
                 std::invalid_argument);
}

TEST(RunOnNewThread, ImpossibleStackGivesTheSystemsError) {
    bool ran = false;
    auto error = run_on_new_thread(kImpossibleStack, [&] { ran = true; });
    ASSERT_TRUE(error.has_value());
    // The failure carries the system's error, and the body never runs.
    EXPECT_NE(error->find("os error "), std::string::npos) << *error;
    EXPECT_FALSE(ran);
}

TEST(StartDetached, RunsTheBodyOnItsOwnStack) {
    std::promise<unsigned> result;
    auto done = result.get_future();
    EXPECT_EQ(start_detached(kLargeStack, [&result] { result.set_value(deep(kDeepFrames)); }), std::nullopt);
    // get blocks until the detached thread sets the value.
    EXPECT_EQ(done.get(), kDeepFrames);
}

TEST(StartDetached, BodyIsDestroyedUnrunWhenNoThreadStarts) {
    auto token = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    // The lambda holds a copy of token. A use count of 1 afterwards shows that the copy was
    // destroyed when no thread started.
    auto error = start_detached(kImpossibleStack, [token, &ran] { ran = true; });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(ran);
}

#if defined(__linux__)
// Writable private mappings of exactly this size in this process.
int writable_mappings_of(std::size_t bytes) {
    // Each line of /proc/self/maps begins with a hex range "from-to" and the permissions. Only
    // private writable ranges of exactly the given size are counted.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        const auto dash = range.find('-');
        const auto from = std::stoull(range.substr(0, dash), nullptr, 16), to = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (perms == "rw-p" && to - from == bytes) ++count;
    }
    return count;
}

TEST(ReleaseCachedStacks, UnmapsTheStacksThatEndedThreadsLeftForReuse) {
    // 712 KiB is used by no other thread here, so the count picks out only these stacks.
    constexpr std::size_t kOddStack = 712 * 1024;  // no other thread of this test has it
    constexpr int kThreads = 16;
    std::promise<void> go;
    // Every thread waits on the shared future, so all 16 are alive and mapped when they are
    // counted.
    std::shared_future<void> started = go.get_future().share();
    std::atomic<int> ended{0};
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(start_detached(kOddStack, [started, &ended] {
            started.wait();
            ++ended;
        }), std::nullopt);
    }
    const int mapped_while_running = writable_mappings_of(kOddStack);
    go.set_value();
    while (ended < kThreads) std::this_thread::yield();
    // Unless each thread had a mapping of its own, the counts below could not single out these
    // stacks.
    if (mapped_while_running != kThreads) GTEST_SKIP() << "thread stacks are not mapped one by one here (a sanitizer's runtime)";

    // Kept for reuse, they stay mapped until given back; a stack is free once its thread is gone.
    EXPECT_GT(writable_mappings_of(kOddStack), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        release_cached_stacks();
    } while (writable_mappings_of(kOddStack) > 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(writable_mappings_of(kOddStack), 0);
}
#endif

}  // namespace
}  // namespace qvk::platform
