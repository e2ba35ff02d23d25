#pragma once
// The panel's listener, HTTP exchange and router on an ephemeral loopback port inside the test
// process, with the given shared records and request deadline. Stops accepting when destroyed.
#include <chrono>
#include <cstdint>
#include <thread>

#include "panel/http.h"
#include "panel/state.h"
#include "platform/socket.h"

namespace qvk::test {

class InProcessPanel {
public:
    explicit InProcessPanel(PanelState state, std::chrono::milliseconds request_deadline = kRequestDeadline);
    InProcessPanel() : InProcessPanel(make_panel_state(AuthState{})) {}
    ~InProcessPanel();

    std::uint16_t port() const { return port_; }
    const PanelState& state() const { return state_; }

private:
    PanelState state_;
    platform::Socket listener_;
    std::uint16_t port_ = 0;
    std::jthread thread_;  // runs the accept loop until asked to stop
};

}  // namespace qvk::test
