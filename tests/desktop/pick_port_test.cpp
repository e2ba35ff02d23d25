/*
 * Tests how the panel's port is chosen and addressed. first_takeable_port tries ports in ascending
 * order from kFirstPort and stops at the first its predicate accepts. pick_port does the same
 * against real loopback listeners, and the address helpers build the URL, bind text and
 * environment for a given port. hold keeps real listeners open so that ports are occupied while a
 * test runs.
 */
#include <cstdint>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "panel_start.h"
#include "platform/socket.h"

namespace qvk::desktop {
namespace {

// Binds a listener on each loopback port from first to last and keeps those that bound; a port
// that cannot be bound is skipped silently. The counter is 32-bit so that a last of 65535 still
// ends the loop.
std::vector<platform::Socket> hold(std::uint16_t first, std::uint16_t last) {
    std::vector<platform::Socket> held;
    for (std::uint32_t port = first; port <= last; ++port) {
        auto address = platform::numeric_address("127.0.0.1", static_cast<std::uint16_t>(port));
        auto bound = platform::listen_on(*address, kPortTestBacklog);
        if (auto* socket = std::get_if<platform::Socket>(&bound)) held.push_back(std::move(*socket));
    }
    return held;
}

TEST(FirstTakeablePort, TriesEveryPortAscendingAndStopsAtTheFirstTakeable) {
    struct Case {
        const char* name;
        std::uint16_t takeable;  // 0: none
        std::uint16_t expected;
        std::size_t tries;
    };
    // The cases imply a range of 18793 to 18899, which is 107 ports: only_the_last_free tries all
    // 107, and none_free also tries 107 and falls back to the first port.
    const Case cases[] = {
        {"first_free", 18793, 18793, 1},
        {"first_held", 18794, 18794, 2},
        {"only_the_last_free", 18899, 18899, 107},
        {"none_free", 0, 18793, 107},
    };
    for (const auto& c : cases) {
        std::vector<std::uint16_t> tried;
        auto port = first_takeable_port([&](std::uint16_t p) {
            tried.push_back(p);
            return p == c.takeable;
        });
        EXPECT_EQ(port, c.expected) << c.name;
        ASSERT_EQ(tried.size(), c.tries) << c.name;
        // Try i must be port 18793 + i, so the order is strictly ascending with no port skipped or
        // repeated.
        for (std::size_t i = 0; i < tried.size(); ++i) EXPECT_EQ(tried[i], 18793 + i) << c.name;
    }
}

TEST(PickPort, SkipsAPortHeldByAnotherListener) {
    const std::uint16_t free = pick_port();
    // Holding the port pick_port has just chosen forces the next call past it.
    auto held = hold(free, free);
    ASSERT_EQ(held.size(), 1u);
    const std::uint16_t next = pick_port();
    EXPECT_GT(next, free);
    // The second pick must itself still be bindable, so choosing a port must not keep it open.
    EXPECT_TRUE(platform::can_listen_loopback(next, kPortTestBacklog));
}

TEST(PickPort, LeavesTheChosenPortFree) {
    const std::uint16_t port = pick_port();
    EXPECT_TRUE(platform::can_listen_loopback(port, kPortTestBacklog));
}

TEST(PickPort, AllPortsHeldGivesTheFirstPort) {
    // With every port in the range held, pick_port returns the first port instead of failing.
    auto held = hold(kFirstPort, kLastPort);
    EXPECT_EQ(pick_port(), 18793);
}

TEST(PanelAddress, TextsAndVariablesUseTheChosenPort) {
    EXPECT_EQ(panel_url(18794), "http://127.0.0.1:18794/");
    EXPECT_EQ(listen_address(18794), "127.0.0.1:18794");
    using Vars = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(panel_environment(18794),
              (Vars{{"QVK_BIND", "127.0.0.1:18794"}, {"QVK_PORT", "18794"}, {"QVK_NO_AUTH", "1"}}));
    EXPECT_EQ(panel_url(18793), "http://127.0.0.1:18793/");
}

}  // namespace
}  // namespace qvk::desktop
