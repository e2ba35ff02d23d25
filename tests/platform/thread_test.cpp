// Threads with a chosen stack size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <stdexcept>

#include "platform/thread.h"

namespace qvk::platform {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kFrameBytes = 64 * 1024;
// Far more than any system gives a thread by default (Linux 8 MiB, Windows 1 MiB).
constexpr std::size_t kLargeStack = 64 * kMiB;
constexpr std::size_t kImpossibleStack = SIZE_MAX / 2;

constexpr unsigned kDeepFrames = 48 * kMiB / kFrameBytes;

// Uses frames * kFrameBytes of stack; gives back how many frames kept what they wrote.
[[gnu::noinline]] unsigned deep(unsigned frames) {
    volatile unsigned char frame[kFrameBytes];
    for (std::size_t i = 0; i < kFrameBytes; i += 4096) frame[i] = static_cast<unsigned char>(frames);
    const unsigned below = frames > 1 ? deep(frames - 1) : 0;
    return below + (frame[0] == static_cast<unsigned char>(frames) ? 1 : 0);
}

TEST(RunOnNewThread, TheStackHoldsWhatItReserves) {
    unsigned intact = 0;
    EXPECT_EQ(run_on_new_thread(kLargeStack, [&] { intact = deep(kDeepFrames); }), std::nullopt);
    EXPECT_EQ(intact, kDeepFrames);
}

TEST(RunOnNewThread, RethrowsTheBodysException) {
    EXPECT_THROW(run_on_new_thread(kMiB, [] { throw std::invalid_argument("from the body"); }), std::invalid_argument);
}

TEST(RunOnNewThread, ImpossibleStackGivesTheSystemsError) {
    bool ran = false;
    auto error = run_on_new_thread(kImpossibleStack, [&] { ran = true; });
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("os error "), std::string::npos) << *error;
    EXPECT_FALSE(ran);
}

TEST(StartDetached, RunsTheBodyOnItsOwnStack) {
    std::promise<unsigned> result;
    auto done = result.get_future();
    EXPECT_EQ(start_detached(kLargeStack, [&result] { result.set_value(deep(kDeepFrames)); }), std::nullopt);
    EXPECT_EQ(done.get(), kDeepFrames);
}

TEST(StartDetached, BodyIsDestroyedUnrunWhenNoThreadStarts) {
    auto token = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    auto error = start_detached(kImpossibleStack, [token, &ran] { ran = true; });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qvk::platform
