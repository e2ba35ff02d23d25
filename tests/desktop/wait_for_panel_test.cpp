/*
 * Tests the wait until the panel accepts connections. retry_connect calls its connect function
 * until it succeeds or the tries run out, pausing after each failure. wait_for_panel is checked
 * against a real listener on a loopback port that the system picks. Both must write nothing to
 * stderr, and the wait's connection must carry no bytes.
 */
#include <variant>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "panel_start.h"
#include "platform/socket.h"
#include "support/temp_dir.h"

namespace qvk::desktop {
namespace {

// How many connect attempts and pauses retry_connect made; run_retry's lambdas fill it.
struct Counts {
    int tries = 0;
    int pauses = 0;
};

// Connects successfully from try `succeed_at` on (0: never).
Counts run_retry(int succeed_at, int tries) {
    Counts counts;
    // The connect lambda counts first, so succeed_at 3 fails on tries 1 and 2 and succeeds on 3;
    // with 0 the count never equals it and every try fails.
    retry_connect([&] { return ++counts.tries == succeed_at; }, [&] { ++counts.pauses; }, tries);
    return counts;
}

TEST(RetryConnect, StopsAtTheFirstSuccessAndPausesAfterEachFailure) {
    struct Case {
        const char* name;
        int succeed_at;
        int tries;
        int pauses;
    };
    // Pauses follow failures only, so the last case gets one more pause than a success on the
    // final try: kPanelWaitTries pauses instead of kPanelWaitTries - 1.
    const Case cases[] = {
        {"first_try", 1, 1, 0},
        {"third_try", 3, 3, 2},
        {"last_try", kPanelWaitTries, kPanelWaitTries, kPanelWaitTries - 1},
        {"never_every_try_and_a_pause_after_the_last", 0, kPanelWaitTries, kPanelWaitTries},
    };
    for (const auto& c : cases) {
        Counts counts = run_retry(c.succeed_at, kPanelWaitTries);
        EXPECT_EQ(counts.tries, c.tries) << c.name;
        EXPECT_EQ(counts.pauses, c.pauses) << c.name;
    }
}

TEST(RetryConnect, GivingUpWritesNothing) {
    testing::internal::CaptureStderr();
    run_retry(0, kPanelWaitTries);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(WaitForPanel, ReturnsOnceTheListenerTakesAConnectionThatSendsNothing) {
    // Port 0 lets the system pick a free port, which is read back through local_address.
    auto address = platform::numeric_address("127.0.0.1", 0);
    auto bound = platform::listen_on(*address, kPortTestBacklog);
    ASSERT_TRUE(std::holds_alternative<platform::Socket>(bound)) << std::get<std::string>(bound);
    auto& listener = std::get<platform::Socket>(bound);
    auto local = platform::local_address(listener);
    ASSERT_TRUE(local);
    const auto port = local->port();

    testing::internal::CaptureStderr();
    // The connection is accepted only after wait_for_panel returns, so the wait must succeed on a
    // listener that has not yet called accept.
    wait_for_panel(port);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    auto accepted = platform::accept_connection(listener);
    ASSERT_TRUE(std::holds_alternative<platform::Accepted>(accepted));
    char byte = 0;
    // A receive of zero bytes means the peer closed the connection without writing anything.
    EXPECT_EQ(platform::receive_some(std::get<platform::Accepted>(accepted).connection, &byte, 1),
              (std::variant<std::size_t, std::string>{std::size_t{0}}))
        << "the wait's connection must be closed without sending anything";
}

}  // namespace
}  // namespace qvk::desktop
