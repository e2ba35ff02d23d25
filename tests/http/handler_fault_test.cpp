// What ends an exchange early is logged, except a poisoned record. An allocation failure is
// made on purpose: this program's operator new refuses large blocks while armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "panel/state.h"
#include "support/http_client.h"
#include "support/in_process_panel.h"

namespace {

std::atomic<std::size_t> refuse_from{0};  // 0: every allocation is served

}  // namespace

void* operator new(std::size_t size) {
    const std::size_t limit = refuse_from.load(std::memory_order_relaxed);
    if (limit != 0 && size >= limit) throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
// The replacements pair malloc with free, which the compiler cannot see through.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace qvk {
namespace {

constexpr std::size_t kLongName = 1 << 20;

// The status answer copies the job's file name while it holds the download slot.
TEST(HandlerFault, IsLoggedAndClosesTheConnectionWhileAPoisonedRecordStaysSilent) {
    PanelState state = make_panel_state(AuthState{});
    DownloadJob job;
    job.filename = std::string(kLongName, 'x');
    job.state = JobState::Done;
    state.downloads.lock()->job = std::move(job);
    test::InProcessPanel panel(state);

    const struct {
        const char* step;
        std::string log;
    } steps[] = {
        {"allocation_failure_while_the_slot_is_held", "[http] std::bad_alloc\n"},
        {"the_slot_it_left_poisoned", ""},
    };
    for (const auto& s : steps) {
        ::testing::internal::CaptureStderr();
        refuse_from = kLongName;
        const test::Response reply = test::get(panel.port(), "/api/download/status");
        refuse_from = 0;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), s.log) << s.step;
        EXPECT_EQ(reply.raw, "") << s.step;
    }
    EXPECT_EQ(test::get(panel.port(), "/api/health").status, 200);
}

}  // namespace
}  // namespace qvk
